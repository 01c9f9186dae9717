// Datagram socket service on Linux: BSD sockets from <sys/socket.h>.
// socket(), bind(), recvfrom(), sendto(), htons() and htonl() are the system's
// own; this file supplies the start-up, clean-up, close and error-number
// calls. There is no service to start: start-up only fills the record. Error
// numbers are errno values.
#include "socket_service.h"

#include "clock.h"

#include <poll.h>
#include <unistd.h>

namespace {

// Until when no send waits for room (wait_for_send_room).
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

int recvfrom_nowait(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen)
{
    return static_cast<int>(recvfrom(s, buf, static_cast<size_t>(len), MSG_DONTWAIT, from, fromlen));
}

int wait_for_datagram(SOCKET s, int timeout_ms)
{
    pollfd readable{s, POLLIN, 0};
    int ready = poll(&readable, 1, timeout_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
        errno = EAGAIN;   // nothing yet: the caller does its idle work and asks again
        return SOCKET_ERROR;
    }
    return ready < 0 ? SOCKET_ERROR : 1;
}

int recvfrom_wait(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen, int timeout_ms)
{
    if (timeout_ms >= 0 && wait_for_datagram(s, timeout_ms) == SOCKET_ERROR)
        return SOCKET_ERROR;
    int n = static_cast<int>(recvfrom(s, buf, static_cast<size_t>(len), 0, from, fromlen));
    if (n < 0 && errno == EINTR)
        errno = EAGAIN;   // stopped and continued: the console looks first
    return n;
}

int sendto_wait(SOCKET s, const char* buf, int len, const sockaddr* to, socklen_t tolen)
{
    // MSG_DONTWAIT: the socket itself stays blocking for the receive. The
    // console's stop and continue handlers do not restart calls.
    for (;;) {
        int n = static_cast<int>(sendto(s, buf, static_cast<size_t>(len), MSG_DONTWAIT, to, tolen));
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

void use_nonblocking_receive(SOCKET)
{
    // MSG_DONTWAIT makes the one receive that must not block; the socket
    // itself stays blocking.
}

void ignore_port_unreachable(SOCKET)
{
    // An unconnected UDP socket here never hears of ICMP errors (that takes
    // IP_RECVERR): a vanished client cannot fail the next receive.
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
    case EINVAL:         // port 0, or a route of type blackhole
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
