// Datagram socket service on Linux: BSD sockets from <sys/socket.h>.
// socket(), bind(), recvfrom(), sendto(), htons() and htonl() are the system's
// own; this file supplies the start-up, clean-up, close and error-number
// calls. There is no service to start: start-up only fills the record. Error
// numbers are errno values.
#include "socket_service.h"

#include <unistd.h>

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

void ignore_port_unreachable(SOCKET)
{
    // An unconnected UDP socket here never hears of ICMP errors (that takes
    // IP_RECVERR): a vanished client cannot fail the next receive.
}
