#include "responder.h"

#include "console.h"
#include "request_batch.h"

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
        look_first = !none_queued;
    }
    if (none_queued)
        result = wait_for_requests();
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
