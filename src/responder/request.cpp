#include "responder.h"

#include "clock.h"
#include "console.h"
#include "request_batch.h"

#include <cstring>

namespace {

// How long the loop keeps asking for the next datagram before it sleeps. A
// client that waits for its replies sends its next requests a few tens of
// microseconds after they reach it; the loop that slept meanwhile must be
// woken, which on a virtual machine costs as much again, and the two then
// work by turns. Asking again for a short while instead catches those
// requests awake. It pays only while the gaps are that short: once an idle
// time has outlasted it (the traffic paused, or a client asks seldom), the
// loop sleeps at once until a gap is short again, so a pause costs one such
// while of CPU.
constexpr long long poll_before_sleep_us = 50;
bool polling_pays;   // the last idle time ended within poll_before_sleep_us

// Asks for queued datagrams without blocking until some come or the while
// is over. Returns the last receive's result.
int poll_for_requests(long long idle_since_us)
{
    int result;
    do
        result = receive_batch_nowait(listen_socket, &requests);
    while (result == SOCKET_ERROR && WSAGetLastError() == SOCKET_WOULD_BLOCK &&
           clock_us() - idle_since_us < poll_before_sleep_us);
    return result;
}

// Receives a new batch into requests. Under load datagrams are nearly always
// queued already; only when none is, and none comes while the loop polls,
// does the console get its turn (the lines so far, the terminal) and say how
// long the receive may block before it wants another.
bool receive_new_batch()
{
    int result = receive_batch_nowait(listen_socket, &requests);
    if (result == SOCKET_ERROR && WSAGetLastError() == SOCKET_WOULD_BLOCK) {
        long long idle_since_us = clock_us();
        if (polling_pays)
            result = poll_for_requests(idle_since_us);
        while (result == SOCKET_ERROR && WSAGetLastError() == SOCKET_WOULD_BLOCK) {
            int wait_ms = console_idle();
            result = receive_batch_wait(listen_socket, &requests, wait_ms);
        }
        polling_pays = clock_us() - idle_since_us < poll_before_sleep_us;
    }
    if (result == SOCKET_ERROR) {
        console_printf("ERROR: recvfrom failed with error %d\n", WSAGetLastError());
        return false;
    }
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
