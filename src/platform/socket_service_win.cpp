// Datagram socket service on Windows: WinSock 2.2 itself. Start-up, clean-up,
// closesocket and WSAGetLastError are the library's own calls; this file
// adds the receives with and without waiting, the send that waits for room,
// and the unreachable-port switch.
//
// The socket is non-blocking (FIONBIO), so a datagram under load costs its
// recvfrom and its sendto and nothing else. Only when recvfrom reports
// WSAEWOULDBLOCK does the caller do its idle work and wait, with select, for
// the next datagram.
#include "socket_service.h"

#include <mswsock.h>

namespace {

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

int recvfrom_nowait(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen)
{
    return recvfrom(s, buf, len, 0, from, fromlen);
}

int recvfrom_wait(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen, int timeout_ms)
{
    int ready = wait_for(s, false, timeout_ms);
    if (ready == SOCKET_ERROR)
        return SOCKET_ERROR;
    if (ready == 0) {
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    // Readable: a datagram or a pending error is queued for this one thread.
    return recvfrom(s, buf, len, 0, from, fromlen);
}

int sendto_wait(SOCKET s, const char* buf, int len, const sockaddr* to, socklen_t tolen)
{
    for (;;) {
        int sent = sendto(s, buf, len, 0, to, tolen);
        if (sent != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK)
            return sent;
        if (wait_for(s, true, -1) == SOCKET_ERROR)
            return SOCKET_ERROR;
    }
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
}

void size_receive_queue(SOCKET s)
{
    int size = 256 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
}
