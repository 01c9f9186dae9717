// Datagram socket service: the handful of socket calls the responder makes,
// under their WinSock names on every platform.
//
// On Windows these are WinSock 2.2 itself. Elsewhere socket(), bind(),
// recvfrom(), sendto(), htons() and htonl() are the system's own calls with
// the same contract, and the rest (start-up, clean-up, closesocket, the last
// error number, the handle type) is a thin layer in socket_service_<os>.cpp.
// Nothing here prints: calls return results and error numbers.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

// recvfrom() that never blocks: fails with SOCKET_WOULD_BLOCK when no
// datagram is queued.
inline constexpr int SOCKET_WOULD_BLOCK = WSAEWOULDBLOCK;
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <cerrno>

using SOCKET = int;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
inline constexpr int SOCKET_WOULD_BLOCK = EAGAIN;

// Start-up record: what the service granted. Only filled, never relied on.
struct WSADATA {
    std::uint16_t wVersion;
    std::uint16_t wHighVersion;
};

// Starts the socket service. Returns 0, or the error number itself.
int WSAStartup(std::uint16_t version_requested, WSADATA* data);

// Ends the socket service. Result is 0 or SOCKET_ERROR.
int WSACleanup();

// Closes a socket handle. Result is 0 or SOCKET_ERROR.
int closesocket(SOCKET s);

// The error number of the last failed socket call on this thread.
int WSAGetLastError();
#endif

// Keeps the receive working when a reply draws an ICMP "port unreachable"
// (its client closed its socket first): such a report must not fail the next
// recvfrom and so end the service. Best effort; nothing to examine.
void ignore_port_unreachable(SOCKET s);

// Receives one datagram like recvfrom(s, buf, len, 0, from, fromlen), except
// that it returns SOCKET_ERROR with SOCKET_WOULD_BLOCK as the last error at
// once when nothing is queued, so the caller can finish its idle work before
// it blocks.
int recvfrom_nowait(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen);
