// Datagrams in batches: one receive takes up to batch_capacity queued
// datagrams and one send takes up to batch_capacity replies, where the system
// offers that (recvmmsg, sendmmsg and IP_PKTINFO on Linux:
// socket_batch_linux.cpp); elsewhere the same calls take one datagram at a
// time (socket_batch_single.cpp, over socket_single.h). CMake chooses the
// file by what the system has.
//
// Rule: every datagram is handled as if it came alone, in the order it came;
// nothing here prints: calls return results and error numbers.
#pragma once

#include "socket_service.h"

inline constexpr int batch_capacity = 64;

// Bytes of each datagram kept in its slot: enough for every field a request
// has, and for the whole of a 256-byte datagram. The rest of a datagram, up
// to 65536 bytes in all, lands in one tail buffer shared by every slot and is
// never read, so a batch of large datagrams costs no more memory than one.
inline constexpr int datagram_head_size = 256;

// The datagrams of one receive. Slot i holds datagram i: its first bytes (the
// bytes from min(length, datagram_head_size) on are left as they were), its
// whole length, its sender, and the local address its reply is to leave from.
//
// That address is the one the datagram was sent to, or for a broadcast or
// multicast datagram the receiving link's own address; INADDR_ANY where the
// system did not say (learn_request_destination was refused or not called),
// and then the system chooses, as for any send. A controller with a
// connected socket takes a reply only from the address it asked, and on a
// host with several addresses the system's own choice is often another.
struct datagram_batch {
    unsigned char head[batch_capacity][datagram_head_size];
    sockaddr_in from[batch_capacity];
    in_addr local[batch_capacity];
    int length[batch_capacity];
};

// Receives the datagrams queued now, at most batch_capacity, into batch.
// Returns how many (at least 1), or SOCKET_ERROR with SOCKET_WOULD_BLOCK as
// the last error when none is queued, or SOCKET_ERROR with another error.
int receive_batch_nowait(SOCKET s, datagram_batch* batch);

// The same, but waits for the first datagram: without limit when timeout_ms
// is negative, else at most timeout_ms milliseconds (then SOCKET_ERROR with
// SOCKET_WOULD_BLOCK, as when a signal interrupts the wait). *at_once is set
// true when the wait did not have to sleep: a datagram was queued already
// (told by the clock where the receive that waits is one call, by a look
// first where it is two), so more may follow close behind.
int receive_batch_wait(SOCKET s, datagram_batch* batch, int timeout_ms, bool* at_once);

// Sends the len bytes of message to each of the count addresses to[0, count)
// in order, each with the address length 16, never blocking for long (a full
// send buffer is met as send_datagram meets it). The send to to[i] leaves from
// the local address local[i] (INADDR_ANY: the system chooses); with local
// null the system chooses for every one. Returns how many went. When that is
// fewer than count, the send to to[result] failed, the last error number
// says why, and nothing after it was sent: a local address that is no longer
// this host's fails as a destination error does (destination_error).
int send_batch(SOCKET s, const char* message, int len, const sockaddr_in* to, const in_addr* local,
               int count);
