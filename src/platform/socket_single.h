// One datagram at a time with its local address: what socket_batch_single.cpp
// builds its batches of one from, and nothing else includes.
//
// Rule: like the rest of the socket service, these never print, and they
// leave SOCKET_WOULD_BLOCK as the last error whenever nothing was queued or
// no room came in time, so that the batch above can tell an empty look.
//
// Supplied by socket_service_win.cpp on Windows (WSARecvMsg and WSASendMsg
// with IP_PKTINFO), and by socket_single_posix.cpp on a POSIX system that
// lacks the calls of socket_batch_linux.cpp (there the system chooses every
// reply's source address).
#pragma once

#include "socket_service.h"

// Receives one datagram like recvfrom(s, buf, len, 0, from, 16), and stores
// in *local the local address its reply is to leave from (the address it was
// sent to, the receiving link's own for a broadcast; INADDR_ANY where the
// system does not say: see learn_request_destination). Returns SOCKET_ERROR
// with SOCKET_WOULD_BLOCK as the last error at once when nothing is queued,
// so the caller can finish its idle work before it blocks.
int receive_one_now(SOCKET s, char* buf, int len, sockaddr_in* from, in_addr* local);

// The same, but waits for the datagram as receive_datagram does.
int receive_one_within(SOCKET s, char* buf, int len, sockaddr_in* from, in_addr* local, int timeout_ms);

// send_datagram(s, buf, len, to, 16) from the local address local
// (INADDR_ANY: the system chooses). A local address that is no longer this
// host's fails the send as a destination error does.
int send_one_from(SOCKET s, const char* buf, int len, const sockaddr_in* to, in_addr local);
