// The socket service on POSIX systems (socket_service.h): BSD sockets from
// <sys/socket.h>, whose socket(), bind(), recvfrom() and sendto() the
// responder calls as they are. Here: the WinSock names that POSIX lacks
// (start-up only fills its record; closesocket is close; the last error is
// errno), the waits (poll(2), a sleep where poll is refused), the receive
// and send of one datagram that wait, and the socket's options.
//
// Rule: the socket itself stays blocking. Every receive or send that must
// not block says so by MSG_DONTWAIT, and every wait is bounded by poll, so
// a signal that interrupts one (the console's stop and continue handlers do
// not restart calls) returns to the caller as SOCKET_WOULD_BLOCK.
//
// Relies on POSIX alone. The local address a datagram came to (IP_PKTINFO)
// is read where the batches are (socket_batch_linux.cpp).
#include "socket_service.h"

#include "clock.h"

#include <ctime>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

namespace {

// Until when no send waits for room (wait_for_send_room), in ms on clock_us.
long long waits_resume_ms;

long long clock_ms()
{
    return clock_us() / 1000;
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

int receive_datagram(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen, int timeout_ms)
{
    if (timeout_ms >= 0 && wait_for_datagram(s, timeout_ms) == SOCKET_ERROR)
        return SOCKET_ERROR;
    iovec piece{buf, static_cast<size_t>(len)};
    msghdr m{};
    m.msg_name = from;
    m.msg_namelen = fromlen != nullptr ? *fromlen : 0;
    m.msg_iov = &piece;
    m.msg_iovlen = 1;
    // After a wait the datagram is there, or none came (a wait slept where
    // poll is refused): either way the receive must not block.
    int n = static_cast<int>(recvmsg(s, &m, timeout_ms >= 0 ? MSG_DONTWAIT : 0));
    if (fromlen != nullptr)
        *fromlen = m.msg_namelen;
    if (n < 0 && errno == EINTR)
        errno = EAGAIN;   // stopped and continued: the console looks first
    return n;
}

int send_datagram(SOCKET s, const char* buf, int len, const sockaddr* to, socklen_t tolen)
{
    iovec piece{const_cast<char*>(buf), static_cast<size_t>(len)};
    msghdr m{};
    m.msg_name = const_cast<sockaddr*>(to);
    m.msg_namelen = tolen;
    m.msg_iov = &piece;
    m.msg_iovlen = 1;
    for (;;) {
        int n = static_cast<int>(sendmsg(s, &m, MSG_DONTWAIT));
        if (n >= 0)
            return n;
        if (errno != EINTR && !(errno == EAGAIN && wait_for_send_room(s)))
            return n;
    }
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

void use_nonblocking_receive(SOCKET) {}   // nothing to do: MSG_DONTWAIT is the per-call flag

void claim_port_exclusively(SOCKET) {}    // nothing to do: no SO_REUSEADDR, no SO_REUSEPORT

void ignore_port_unreachable(SOCKET) {}   // nothing to do: no ICMP errors without IP_RECVERR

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
