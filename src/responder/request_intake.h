// The intake: the next datagram into hand, from the batch of the last
// receive or from a new one. Rule: a datagram's fields that it is too short
// to reach read as 0, whatever an earlier datagram left in its slot; and the
// loop looks for more datagrams before it waits only when its last receive
// found some without sleeping (request_intake.cpp). Relies on socket_batch.h
// for the receives and batch_bookkeeping.h for the batch's books.
#pragma once

#include "socket_batch.h"

inline constexpr int summary_bytes = 97;      // offsets 0 to 96 are read
static_assert(datagram_head_size >= summary_bytes);

// The datagrams of the last receive: the receive fills it, the summary line
// and the reply read it.
extern datagram_batch requests;

// Takes the next datagram into hand: the next of the batch, or the first of
// a new receive when all are taken. Prints the error line and returns false
// when the receive fails.
bool receive_request();
