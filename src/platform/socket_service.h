// Datagram socket service: the handful of socket calls the responder and the
// client make, under WinSock's names on every platform, and the helpers
// around them (the waits, the socket's options, which errors are a reply's
// own). The calls that take datagrams in batches are in socket_batch.h.
//
// Rule: nothing here prints; every call returns its result and leaves an
// error number for WSAGetLastError. A helper's name never reads like a
// system call's.
//
// On Windows the WinSock names are WinSock 2.2 itself
// (socket_service_win.cpp). On POSIX systems socket(), bind(), recvfrom(),
// sendto(), htons() and htonl() are the system's own calls with the same
// contract, and start-up, clean-up, closesocket, the last error number and
// the handle type are a thin layer in socket_service_posix.cpp.
#pragma once

#include <cstdint>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>

// The last error of a socket call that would have had to wait.
inline constexpr int SOCKET_WOULD_BLOCK = WSAEWOULDBLOCK;
#else
#include <arpa/inet.h>
#include <netdb.h>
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

// Keeps any other program from binding the port on one of this host's
// addresses while we hold it on every address: there it would take that
// address's datagrams. Call before bind. Best effort; nothing to examine.
// Does nothing on POSIX systems, where that takes SO_REUSEADDR or
// SO_REUSEPORT on both sockets and ours never asks for either.
void claim_port_exclusively(SOCKET s);

// Keeps the receive working when a reply draws an ICMP "port unreachable"
// (its client closed its socket first) or "time to live exceeded": such a
// report must not fail the next receive and so end the service. Best effort;
// nothing to examine. Does nothing on POSIX systems, where an unconnected UDP
// socket never hears of ICMP errors.
void ignore_port_unreachable(SOCKET s);

// Puts the socket in the mode the receives of socket_batch.h rely on:
// non-blocking on Windows, which has no per-call flag for a receive that
// never blocks. Best effort: should it fail, the receive that never blocks
// may block, which delays only the writing out of lines held while idle.
// Does nothing on POSIX systems, where MSG_DONTWAIT is that flag.
void use_nonblocking_receive(SOCKET s);

// Makes every receive learn the local address its datagram was sent to, so
// that its reply can leave from there: see datagram_batch. Best effort:
// where it is refused, or the system cannot say (no IP_PKTINFO), the system
// chooses each reply's source address as before. Returns 0 or SOCKET_ERROR.
int learn_request_destination(SOCKET s);

// Gives the socket room to queue a burst: 256 in flight from one controller
// lose none (the kernel doubles the size asked for and caps it at its
// limit, net.core.rmem_max on Linux). Larger would only hold stale requests
// longer. Best effort; nothing to examine.
void size_receive_queue(SOCKET s);

// True when a failed send's error number says that the fault is this one
// reply's: its destination cannot be used or reached (an unroutable,
// forbidden or broadcast address, port 0, ...), which anyone can forge, or
// the send buffer stayed full past the short wait for room (replies to
// other destinations hold it). The service goes on. False when the failure
// is our own socket's.
bool destination_error(int error);

// Receives one datagram like recvfrom(s, buf, len, 0, from, fromlen). With
// timeout_ms >= 0 it gives up after that long and returns SOCKET_ERROR with
// SOCKET_WOULD_BLOCK as the last error; -1 means no limit. A signal that
// interrupts the wait (the program stopped and continued) gives the same
// result at once, so that the caller looks at the console again.
int receive_datagram(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen, int timeout_ms);

// sendto(s, buf, len, 0, to, tolen) that never blocks for long: when the
// socket's send buffer is full it waits for room as wait_for_send_room
// allows, and then fails with SOCKET_WOULD_BLOCK as the last error.
int send_datagram(SOCKET s, const char* buf, int len, const sockaddr* to, socklen_t tolen);

// Waits at most timeout_ms (-1: no limit) until a datagram or an error is
// queued on s. Returns 1 then; SOCKET_ERROR with SOCKET_WOULD_BLOCK as the
// last error on time-out or when a signal interrupts the wait; SOCKET_ERROR
// with another error when the wait itself fails. Where the system refuses
// the wait (a seccomp filter), a time-limited one sleeps for its time and
// returns 1: a receive after it that must not block says what came.
int wait_for_datagram(SOCKET s, int timeout_ms);

// Called when a send found the socket's send buffer full. Waits at most
// send_room_wait_ms for room and returns true when the send may be tried
// again. Room that does not come within that time is held by replies that
// wait for something slow, such as neighbours on the link that never
// answer ARP, which free it only when the system gives up on them (seconds):
// then no send waits at all for send_room_rest_ms, so that a steady stream
// of such replies costs the loop at most a few per cent of its time, and
// returns false with SOCKET_WOULD_BLOCK as the last error (or the wait's
// own error, should the wait itself fail).
inline constexpr int send_room_wait_ms = 20;
inline constexpr int send_room_rest_ms = 1000;
bool wait_for_send_room(SOCKET s);
