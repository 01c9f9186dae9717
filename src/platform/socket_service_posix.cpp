// Datagram socket service on Linux: BSD sockets from <sys/socket.h>.
// socket(), bind(), recvfrom(), sendto(), htons() and htonl() are the system's
// own; this file supplies the start-up, clean-up, close and error-number
// calls, and the receives and sends that carry a datagram's local address
// (recvmsg and sendmsg with IP_PKTINFO, pktinfo_linux.h), and poll(2) for the
// waits (a sleep where poll is refused). There is no service to start:
// start-up only fills the record. Error numbers are errno values.
#include "socket_service.h"

#include "clock.h"
#include "pktinfo_linux.h"

#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

// Until when no send waits for room (wait_for_send_room).
long long waits_resume_ms;

long long clock_ms()
{
    return clock_us() / 1000;
}

// Receives one datagram into buf and its sender into from (*fromlen its
// length, in and out) and, where local is given, its local address.
int receive_message(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen, in_addr* local,
                    int flags)
{
    iovec piece{buf, static_cast<size_t>(len)};
    pktinfo_room room;
    msghdr m{};
    m.msg_name = from;
    m.msg_namelen = fromlen != nullptr ? *fromlen : 0;
    m.msg_iov = &piece;
    m.msg_iovlen = 1;
    if (local != nullptr) {
        m.msg_control = room.bytes;
        m.msg_controllen = sizeof room.bytes;
    }
    int n = static_cast<int>(recvmsg(s, &m, flags));
    if (fromlen != nullptr)
        *fromlen = m.msg_namelen;
    if (n >= 0 && local != nullptr)
        *local = pktinfo_local(&m);
    return n;
}

// receive_message after waiting at most timeout_ms (-1: no limit).
int wait_and_receive(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen, in_addr* local,
                     int timeout_ms)
{
    if (timeout_ms >= 0 && wait_for_datagram(s, timeout_ms) == SOCKET_ERROR)
        return SOCKET_ERROR;
    // After a wait the datagram is there, or none came (a wait slept where
    // poll is refused): either way the receive must not block.
    int n = receive_message(s, buf, len, from, fromlen, local, timeout_ms >= 0 ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR)
        errno = EAGAIN;   // stopped and continued: the console looks first
    return n;
}

// Sends buf to to from the local address local (INADDR_ANY: the system
// chooses), waiting for room in the send buffer as wait_for_send_room allows.
int send_from(SOCKET s, const char* buf, int len, const sockaddr* to, socklen_t tolen, in_addr local)
{
    iovec piece{const_cast<char*>(buf), static_cast<size_t>(len)};
    pktinfo_room room;
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(to);
    m.msg_namelen = tolen;
    m.msg_iov = &piece;
    m.msg_iovlen = 1;
    pktinfo_attach(&m, &room, local);
    // MSG_DONTWAIT: the socket itself stays blocking for the receive. The
    // console's stop and continue handlers do not restart calls.
    for (;;) {
        int n = static_cast<int>(sendmsg(s, &m, MSG_DONTWAIT));
        if (n >= 0)
            return n;
        if (errno != EINTR && !(errno == EAGAIN && wait_for_send_room(s)))
            return n;
    }
}

} // namespace

int WSAStartup(std::uint16_t version_requested, WSADATA* data)
{
    data->wVersion = version_requested;
    data->wHighVersion = version_requested;
    return 0;
}

int WSACleanup()
{
    return 0;
}

int closesocket(SOCKET s)
{
    return close(s);
}

int WSAGetLastError()
{
    return errno;
}

int recvmsg_nowait(SOCKET s, char* buf, int len, sockaddr_in* from, in_addr* local)
{
    socklen_t from_len = sizeof *from;
    return receive_message(s, buf, len, reinterpret_cast<sockaddr*>(from), &from_len, local,
                           MSG_DONTWAIT);
}

int wait_for_datagram(SOCKET s, int timeout_ms)
{
    pollfd readable{s, POLLIN, 0};
    int ready = poll(&readable, 1, timeout_ms);
    if (ready < 0 && (errno == ENOSYS || errno == EPERM) && timeout_ms >= 0) {
        // poll refused (a seccomp filter): the wait becomes a sleep, and the
        // receive after it looks without blocking.
        timespec wait{timeout_ms / 1000, timeout_ms % 1000 * 1000000L};
        nanosleep(&wait, nullptr);
        return 1;
    }
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        errno = EAGAIN;   // nothing yet: the caller does its idle work and asks again
        return SOCKET_ERROR;
    }
    return ready < 0 ? SOCKET_ERROR : 1;
}

int recvfrom_wait(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen, int timeout_ms)
{
    return wait_and_receive(s, buf, len, from, fromlen, nullptr, timeout_ms);
}

int recvmsg_wait(SOCKET s, char* buf, int len, sockaddr_in* from, in_addr* local, int timeout_ms)
{
    socklen_t from_len = sizeof *from;
    return wait_and_receive(s, buf, len, reinterpret_cast<sockaddr*>(from), &from_len, local,
                            timeout_ms);
}

int sendto_wait(SOCKET s, const char* buf, int len, const sockaddr* to, socklen_t tolen)
{
    return send_from(s, buf, len, to, tolen, in_addr{});
}

int sendmsg_wait(SOCKET s, const char* buf, int len, const sockaddr_in* to, in_addr local)
{
    return send_from(s, buf, len, reinterpret_cast<const sockaddr*>(to), sizeof *to, local);
}

bool wait_for_send_room(SOCKET s)
{
    long long now = clock_ms();
    if (now < waits_resume_ms) {
        errno = EAGAIN;
        return false;
    }
    pollfd writable{s, POLLOUT, 0};
    int ready = poll(&writable, 1, send_room_wait_ms);
    if (ready > 0 || (ready < 0 && errno == EINTR))
        return true;   // room, or a signal: the send says which
    waits_resume_ms = clock_ms() + send_room_rest_ms;
    errno = EAGAIN;
    return false;
}

void use_nonblocking_receive(SOCKET)
{
    // MSG_DONTWAIT makes the one receive that must not block; the socket
    // itself stays blocking.
}

void claim_port_exclusively(SOCKET)
{
    // Another socket can bind one address of the port we hold on every
    // address only where both ask for it (SO_REUSEADDR, SO_REUSEPORT), and
    // ours never does.
}

void ignore_port_unreachable(SOCKET)
{
    // An unconnected UDP socket here never hears of ICMP errors (that takes
    // IP_RECVERR): a vanished client cannot fail the next receive.
}

int learn_request_destination(SOCKET s)
{
    int on = 1;
    return setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

void size_receive_queue(SOCKET s)
{
    int size = 256 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
}

bool destination_error(int error)
{
    // From sendto(2), ip(7) and udp(7). Our socket is a bound, unconnected
    // IPv4 UDP socket, the flags are 0 and the length is 256, so these can
    // only be about the address the reply goes to.
    switch (error) {
    case EINVAL:         // port 0, a route of type blackhole, or a source
                         // address (the request's destination) since removed
    case EACCES:         // a broadcast address (no SO_BROADCAST), or a prohibit route
    case EPERM:          // a firewall rule forbids sending there
    case EADDRNOTAVAIL:  // no local source address fits the route to it
    case ENETUNREACH:    // no route to its network
    case EHOSTUNREACH:   // no route to the host, or an unreachable route
    case EAFNOSUPPORT:   // not an IPv4 address
    case EAGAIN:         // no room for it in time: replies to others hold the buffer
        return true;
    default:             // EBADF, ENOTSOCK, ENOBUFS, ...: our socket or our host
        return false;
    }
}
