// One datagram at a time (socket_single.h) on a POSIX system that lacks what
// socket_batch_linux.cpp needs (recvmmsg, sendmmsg or IP_PKTINFO): recvmsg
// and sendmsg of one datagram, the waits of socket_service_posix.cpp.
//
// Rule: no local address is ever learnt here. learn_request_destination
// refuses (ENOPROTOOPT), every local address is INADDR_ANY, and the system
// chooses each reply's source, as where the option is refused. A system
// that says where a datagram came to (IP_PKTINFO, or IP_RECVDSTADDR and
// IP_SENDSRCADDR on the BSDs) gets a file of its own for it.
//
// Relies on POSIX alone; CMake builds it only with socket_batch_single.cpp.
#include "socket_single.h"

#include <sys/uio.h>

namespace {

// recvmsg of one datagram into buf, its sender into from.
int receive_one(SOCKET s, char* buf, int len, sockaddr_in* from, in_addr* local, int flags)
{
    *local = in_addr{};   // INADDR_ANY: the system chooses
    iovec piece{buf, static_cast<size_t>(len)};
    msghdr m{};
    m.msg_name = from;
    m.msg_namelen = sizeof *from;
    m.msg_iov = &piece;
    m.msg_iovlen = 1;
    return static_cast<int>(recvmsg(s, &m, flags));
}

} // namespace

int learn_request_destination(SOCKET)
{
    errno = ENOPROTOOPT;
    return SOCKET_ERROR;
}

int receive_one_now(SOCKET s, char* buf, int len, sockaddr_in* from, in_addr* local)
{
    return receive_one(s, buf, len, from, local, MSG_DONTWAIT);
}

int receive_one_within(SOCKET s, char* buf, int len, sockaddr_in* from, in_addr* local, int timeout_ms)
{
    if (timeout_ms >= 0 && wait_for_datagram(s, timeout_ms) == SOCKET_ERROR)
        return SOCKET_ERROR;
    // After a wait the receive must not block (a wait slept where poll is
    // refused); without a limit it blocks until a datagram or a signal.
    int n = receive_one(s, buf, len, from, local, timeout_ms >= 0 ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR)
        errno = EAGAIN;   // stopped and continued: the console looks first
    return n;
}

int send_one_from(SOCKET s, const char* buf, int len, const sockaddr_in* to, in_addr)
{
    return send_datagram(s, buf, len, reinterpret_cast<const sockaddr*>(to), sizeof *to);
}
