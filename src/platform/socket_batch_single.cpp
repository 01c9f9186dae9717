// Datagrams "in batches" of one (socket_batch.h), for Windows and for POSIX
// systems without the calls of socket_batch_linux.cpp: a receive takes one
// datagram, a send makes one send per address, each with its datagram's
// local address, over the calls of socket_single.h.
//
// Rule: a wait that follows anything but an empty look looks first, so that
// at_once tells whether the wait had to sleep where the wait is two calls
// (docs/design.md, "When the loop looks before it waits").
//
// Relies on socket_single.h alone, so it serves every platform alike.
#include "socket_batch.h"
#include "socket_single.h"

#include <cstring>

namespace {

struct {
    // One datagram whole, as a receive wants it (a shorter buffer fails a
    // longer datagram on some systems); its head is then copied to the slot.
    char whole_datagram[65536];
    // The last receive was a look that found nothing queued.
    bool last_look_empty;
} single;

int take(datagram_batch* batch, int result)
{
    if (result == SOCKET_ERROR)
        return SOCKET_ERROR;
    std::memcpy(batch->head[0], single.whole_datagram,
                static_cast<size_t>(result < datagram_head_size ? result : datagram_head_size));
    batch->length[0] = result;
    return 1;
}

} // namespace

int receive_batch_nowait(SOCKET s, datagram_batch* batch)
{
    int result = take(batch, receive_one_now(s, single.whole_datagram, sizeof single.whole_datagram,
                                             &batch->from[0], &batch->local[0]));
    single.last_look_empty = result == SOCKET_ERROR && WSAGetLastError() == SOCKET_WOULD_BLOCK;
    return result;
}

int receive_batch_wait(SOCKET s, datagram_batch* batch, int timeout_ms, bool* at_once)
{
    // The wait is two calls here (select, then the receive), and the clock
    // cannot tell a select that slept from one that did not where each call
    // is slow (under a trace): a look first tells, unless the last look
    // found the queue empty a moment ago.
    *at_once = false;
    if (!single.last_look_empty) {
        int result = receive_batch_nowait(s, batch);
        if (!single.last_look_empty) {
            *at_once = result != SOCKET_ERROR;
            return result;
        }
    }
    single.last_look_empty = false;
    return take(batch, receive_one_within(s, single.whole_datagram, sizeof single.whole_datagram,
                                          &batch->from[0], &batch->local[0], timeout_ms));
}

int send_batch(SOCKET s, const char* message, int len, const sockaddr_in* to, const in_addr* local,
               int count)
{
    for (int i = 0; i < count; ++i) {
        in_addr from = local != nullptr ? local[i] : in_addr{};   // INADDR_ANY
        if (send_one_from(s, message, len, &to[i], from) == SOCKET_ERROR)
            return i;
    }
    return count;
}
