// Datagram socket service on Windows: WinSock 2.2 itself. Start-up, clean-up,
// closesocket and WSAGetLastError are the library's own calls; this file
// adds the receives with and without waiting, the send that waits a little
// for room, the switches that keep ICMP reports about earlier replies out of
// the receive (SIO_UDP_CONNRESET, SIO_UDP_NETRESET), and the list of send
// errors that are the reply's own.
//
// The socket is non-blocking (FIONBIO), so a datagram under load costs its
// recvfrom and its sendto and nothing else. Only when recvfrom reports
// WSAEWOULDBLOCK does the caller do its idle work and wait, with select, for
// the next datagram.
#include "socket_service.h"

#include <mswsock.h>

namespace {

// Until when no send waits for room (wait_for_send_room).
ULONGLONG waits_resume_ms;

// Waits until s is readable (or writable); timeout_ms < 0 waits for ever.
// Returns select's result: 1 ready, 0 timed out, SOCKET_ERROR on failure.
int wait_for(SOCKET s, bool writable, int timeout_ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(0, writable ? nullptr : &set, writable ? &set : nullptr, nullptr,
                  timeout_ms < 0 ? nullptr : &limit);
}

} // namespace

// Missing from some SDK and mingw-w64 headers: _WSAIOW(IOC_VENDOR, 15).
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET 0x9800000F
#endif

int recvfrom_nowait(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen)
{
    return recvfrom(s, buf, len, 0, from, fromlen);
}

int wait_for_datagram(SOCKET s, int timeout_ms)
{
    int ready = wait_for(s, false, timeout_ms);
    if (ready == 0) {
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return ready;
}

int recvfrom_wait(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen, int timeout_ms)
{
    if (wait_for_datagram(s, timeout_ms) == SOCKET_ERROR)
        return SOCKET_ERROR;
    // Readable: a datagram or a pending error is queued for this one thread.
    return recvfrom(s, buf, len, 0, from, fromlen);
}

int sendto_wait(SOCKET s, const char* buf, int len, const sockaddr* to, socklen_t tolen)
{
    for (;;) {
        int sent = sendto(s, buf, len, 0, to, tolen);
        if (sent != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK || !wait_for_send_room(s))
            return sent;
    }
}

bool wait_for_send_room(SOCKET s)
{
    if (GetTickCount64() < waits_resume_ms) {
        WSASetLastError(WSAEWOULDBLOCK);
        return false;
    }
    int ready = wait_for(s, true, send_room_wait_ms);
    if (ready > 0)
        return true;   // room: the send says whether it is enough
    if (ready == SOCKET_ERROR)
        return false;  // the wait itself failed: its error stands
    waits_resume_ms = GetTickCount64() + send_room_rest_ms;
    WSASetLastError(WSAEWOULDBLOCK);
    return false;
}

void use_nonblocking_receive(SOCKET s)
{
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
}

void ignore_port_unreachable(SOCKET s)
{
    // By default an ICMP "port unreachable" drawn by an earlier sendto makes
    // the next recvfrom fail with WSAECONNRESET, so a client that closed its
    // socket before its reply arrived would end the service.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    // Likewise an ICMP "TTL expired" would fail it with WSAENETRESET.
    WSAIoctl(s, SIO_UDP_NETRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

bool destination_error(int error)
{
    // From the WinSock sendto() reference. Our socket is a bound, unconnected
    // UDP socket and the flags are 0, so these can only be about the address
    // the reply goes to.
    switch (error) {
    case WSAEINVAL:         // an address the service refuses (wine: port 0)
    case WSAEACCES:         // a broadcast address without SO_BROADCAST
    case WSAEADDRNOTAVAIL:  // not a valid remote address (ADDR_ANY, port 0)
    case WSAEAFNOSUPPORT:   // not an address of the socket's family
    case WSAENETUNREACH:    // the network cannot be reached from this host
    case WSAEHOSTUNREACH:   // the remote host cannot be reached from this host
    case WSAECONNRESET:     // an earlier reply drew "port unreachable" (if the switch above was refused)
    case WSAENETRESET:      // an earlier reply's time to live expired (likewise)
    case WSAEWOULDBLOCK:    // no room for it in time: replies to others hold the buffer
        return true;
    default:                // WSAENOTSOCK, WSAENETDOWN, WSAENOBUFS, ...: our socket or our host
        return false;
    }
}

void size_receive_queue(SOCKET s)
{
    int size = 256 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
}
