// Datagram socket service on Windows: WinSock 2.2 itself. Start-up, clean-up,
// closesocket and WSAGetLastError are the library's own calls; this file
// adds only the receive that never blocks and the unreachable-port switch.
#include "socket_service.h"

#include <mswsock.h>

int recvfrom_nowait(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen)
{
    // The socket stays in blocking mode: ask first whether anything is
    // queued (a datagram or a pending error), then take it.
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(s, &readable);
    timeval now{0, 0};
    if (select(0, &readable, nullptr, nullptr, &now) != 1) {
        // Nothing queued, or the test itself failed: either way the blocking
        // receive that follows gives the real result.
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return recvfrom(s, buf, len, 0, from, fromlen);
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
