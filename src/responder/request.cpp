#include "responder.h"

#include "clock.h"
#include "console.h"
#include "idle_poll.h"
#include "processor.h"
#include "request_batch.h"

#include <cstring>

namespace {

// Whether a receive that does not wait is worth making before the loop goes
// idle. Each that finds nothing is a system call for no datagram, and the
// receive that waits (after the idle work) returns at once with whatever is
// queued anyway. So it is made after a full batch (more may well be queued),
// never after a batch of one (the queue was empty a moment ago: datagrams
// come one by one), and after others while the last one made found
// datagrams, or again every few batches to find out.
int last_taken = batch_capacity;     // by the last receive
bool last_look_found = true;         // the last receive that did not wait
int batches_since_look;
constexpr int batches_between_looks = 8;

bool worth_looking()
{
    if (last_taken >= batch_capacity)
        return true;
    if (last_taken <= 1)
        return false;
    return last_look_found || ++batches_since_look >= batches_between_looks;
}

bool would_block(int result)
{
    return result == SOCKET_ERROR && WSAGetLastError() == SOCKET_WOULD_BLOCK;
}

// Asks for queued datagrams without blocking until some come or the poll's
// time is over, yielding the processor between looks. Returns the last
// receive's result.
int poll_for_requests(long long idle_since_us)
{
    for (;;) {
        int result = receive_batch_nowait(listen_socket, &requests);
        if (!would_block(result) || clock_us() - idle_since_us >= poll_before_sleep_us)
            return result;
        yield_processor();
    }
}

// Nothing is queued: polls where that pays (idle_poll.h), then gives the
// console its turn (the lines so far go out, the terminal is looked at) and
// waits as long as it says, until a datagram comes.
int wait_for_requests()
{
    long long idle_since_us = clock_us();
    int result = SOCKET_ERROR;
    bool waiting = true;
    if (poll_wanted(idle_since_us)) {
        result = poll_for_requests(idle_since_us);
        waiting = would_block(result);
    }
    while (waiting) {
        int wait_ms = console_idle();
        result = receive_batch_wait(listen_socket, &requests, wait_ms);
        waiting = would_block(result);
    }
    if (result != SOCKET_ERROR)
        poll_idle_ended(idle_since_us, clock_us());
    return result;
}

// Receives a new batch into requests. Under load datagrams are nearly always
// queued already; only when none is does the loop wait for them.
bool receive_new_batch()
{
    int result = SOCKET_ERROR;
    bool none_queued = !worth_looking();
    if (!none_queued) {
        result = receive_batch_nowait(listen_socket, &requests);
        none_queued = would_block(result);
        last_look_found = !none_queued;
        batches_since_look = 0;
    }
    if (none_queued)
        result = wait_for_requests();
    if (result == SOCKET_ERROR) {
        console_printf("ERROR: recvfrom failed with error %d\n", WSAGetLastError());
        return false;
    }
    last_taken = result;
    poll_count(result);
    batch_start(result);
    return true;
}

// Writes byte c as cat -v shows it: printable ASCII as it is, control bytes
// as ^ and a letter (^@ for 0, ^? for 127), and bytes from 128 on as M- and
// the form of c - 128. Returns the end of what it wrote, at most 4 bytes.
char* put_visible(char* p, unsigned char c)
{
    if (c >= 0x80) {
        *p++ = 'M';
        *p++ = '-';
        c = static_cast<unsigned char>(c - 0x80);
    }
    if (c < 0x20 || c == 0x7F) {
        *p++ = '^';
        *p++ = static_cast<char>(c ^ 0x40);
    } else {
        *p++ = static_cast<char>(c);
    }
    return p;
}

} // namespace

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

void print_request_summary()
{
    const unsigned char* request = requests.head[batch_in_hand()];
    // Computed unsigned, shown signed: 0x80000000 and up print negative.
    std::uint32_t number = std::uint32_t{request[93]} << 24 | std::uint32_t{request[94]} << 16 |
                           std::uint32_t{request[95]} << 8 | std::uint32_t{request[96]};
    if (tags_shown_visibly) {
        char tag[3 * 4 + 1];
        char* end = put_visible(put_visible(put_visible(tag, request[0]), request[1]), request[2]);
        *end = '\0';
        console_printf("%s - %d", tag, static_cast<std::int32_t>(number));
    } else {
        console_printf("%c%c%c - %d", request[0], request[1], request[2],
                       static_cast<std::int32_t>(number));
    }
    console_printf("\n");
    batch_line_printed();
}
