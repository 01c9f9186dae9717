// The intake: receive_request, the batch it takes from, and when the loop
// looks for more datagrams before it waits. Rule: read only what the last
// receive did (a look that found datagrams, a wait that did not sleep),
// never how many it took, which means different things for a batch receive
// and a one-at-a-time one. Relies on socket_batch.h and console.h.
#include "request_intake.h"

#include "console.h"
#include "batch_bookkeeping.h"
#include "responder.h"

#include <cstring>

namespace {

// Whether the next receive first looks for datagrams queued (a receive that
// does not wait) before the loop goes idle: only when the last receive found
// datagrams without sleeping, a look that found some or a wait that did not
// have to sleep. Then more are likely queued, and a look costs less than
// the idle work and the wait it saves. After a look that found none, or a
// wait that slept, the queue was empty a moment ago: the loop goes idle at
// once, and a datagram that comes on its own costs one receive, one send and
// one write of its line. The rule reads only what the calls did, never how
// many datagrams a receive took, which depends on the system's receive.
bool look_first = true;

bool would_block(int result)
{
    return result == SOCKET_ERROR && WSAGetLastError() == SOCKET_WOULD_BLOCK;
}

// Nothing is queued: gives the console its turn (the lines so far go out,
// the terminal is looked at) and waits as long as it says, until a datagram
// comes.
int wait_for_requests()
{
    int result;
    do {
        int wait_ms = console_idle();
        result = receive_batch_wait(listen_socket, &requests, wait_ms, &look_first);
    } while (would_block(result));
    return result;
}

// Receives a new batch into requests.
bool receive_new_batch()
{
    int result = SOCKET_ERROR;
    bool none_queued = !look_first;
    if (look_first) {
        result = receive_batch_nowait(listen_socket, &requests);
        none_queued = would_block(result);
    }
    if (none_queued)
        result = wait_for_requests();   // which says whether to look next time
    if (result == SOCKET_ERROR) {
        console_printf("ERROR: recvfrom failed with error %d\n", WSAGetLastError());
        return false;
    }
    batch_start(result);
    return true;
}

} // namespace

datagram_batch requests;

bool receive_request()
{
    if (batch_used_up() && !receive_new_batch())
        return false;
    int i = batch_take();
    // Fields a short datagram does not reach read as 0, whatever an earlier
    // datagram left in the slot.
    auto length = static_cast<unsigned>(requests.length[i]);
    if (length < summary_bytes)
        std::memset(requests.head[i] + length, 0, summary_bytes - length);
    return true;
}
