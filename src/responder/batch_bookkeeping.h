// The batch in hand: the datagrams of the last receive, how far the loop has
// got with them, and the summary lines whose replies have not gone yet.
//
// Of the datagrams of one receive, in slot order:
//
//     replies_done <= requests_taken <= requests_received
//
// the first replies_done are answered (or left unanswered on purpose), the
// first requests_taken have their summary lines, and the rest wait to be
// taken. The lines of the datagrams taken and not yet answered are held in
// the output buffer (console_mark), each one's end marked, so that when a
// reply cannot go, the lines after its datagram's can be taken back
// (console_discard) and those datagrams taken again. Where each line leaves
// at once (a terminal) nothing can be held: each reply then goes right after
// its line.
#pragma once

#include "socket_batch.h"

// True when every datagram of the batch is taken: the next needs a receive.
bool batch_used_up();

// Starts a new batch of count datagrams, just received into requests
// (request_intake.h).
void batch_start(int count);

// Takes the next datagram of the batch into hand and returns its slot. The
// first taken after the replies so far have gone holds the output room for
// the lines of the rest of the batch.
int batch_take();

// The slot of the datagram in hand (the last taken).
int batch_in_hand();

// Called once the line of the datagram in hand is printed: marks its end.
void batch_line_printed();

// True when the replies held should go now: the last datagram of the batch
// has its line, or lines are not held at all.
bool batch_replies_due();

// What a send of the replies held did.
enum class replies_sent {
    all,                   // every reply went
    destination_refused,   // one reply's destination was at fault: the run goes on
    socket_failed,         // our own socket failed: the run must end
};

// Sends the size bytes of reply to the sender of each datagram taken and not
// yet answered for which to_answer(slot) holds, in slot order; the others
// are left unanswered. When one send fails, the lines printed after that
// datagram's are taken back, every datagram up to it counts as answered,
// and those after it are to be taken again; *error is then the send's error
// number, and the caller prints its line right after that datagram's own.
replies_sent batch_send_replies(const unsigned char* reply, int size, bool (*to_answer)(int slot),
                                int* error);
