// The batch's bookkeeping, in one place: replies_done <= requests_taken <=
// requests_received, with the lines of the datagrams taken and not yet
// answered held so that they can be taken back (see batch_bookkeeping.h).
#include "batch_bookkeeping.h"

#include "console.h"
#include "request_intake.h"
#include "responder.h"
#include "summary_line.h"

namespace {

int requests_received;           // how many the last receive took
int requests_taken;              // how many of them the loop has taken
int replies_done;                // how many of them are answered
int line_ends[batch_capacity];   // output mark after each one's line
bool replies_one_by_one;         // lines leave at once: so do replies

} // namespace

bool batch_used_up()
{
    return requests_taken == requests_received;
}

void batch_start(int count)
{
    requests_received = count;
    requests_taken = 0;
    replies_done = 0;
}

int batch_take()
{
    if (requests_taken == replies_done) {
        // A new run of lines whose replies go together: they must stay in
        // the buffer until the replies have gone, in case one fails.
        int room = (requests_received - requests_taken) * summary_line_room;
        replies_one_by_one = console_mark(room) < 0;
    }
    return requests_taken++;
}

int batch_in_hand()
{
    return requests_taken - 1;
}

void batch_line_printed()
{
    line_ends[requests_taken - 1] = console_mark(0);
}

bool batch_replies_due()
{
    return requests_taken == requests_received || replies_one_by_one;
}

replies_sent batch_send_replies(const unsigned char* reply, int size, bool (*to_answer)(int slot),
                                int* error)
{
    // The replies go in runs of datagrams to answer; a datagram left
    // unanswered only ends a run.
    while (replies_done < requests_taken) {
        int first = replies_done;
        int end = first;
        while (end < requests_taken && to_answer(end))
            ++end;
        if (end == first) {
            ++replies_done;
            continue;
        }
        int count = end - first;
        int sent = send_batch(listen_socket, reinterpret_cast<const char*>(reply), size,
                              &requests.from[first], &requests.local[first], count);
        replies_done += sent;
        if (sent == count)
            continue;

        int failed = first + sent;
        *error = WSAGetLastError();
        // Its error line comes right after its own line: the lines of the
        // datagrams after it were printed but their replies did not go, so
        // they are taken back, and those datagrams are taken again (each
        // with its line, answered or not) if the run goes on.
        console_discard(line_ends[failed]);
        replies_done = failed + 1;
        requests_taken = failed + 1;
        // Anyone can forge the source of a datagram: a reply that cannot go
        // where it came from must not end the service for everyone else.
        return destination_error(*error) ? replies_sent::destination_refused
                                         : replies_sent::socket_failed;
    }
    return replies_sent::all;
}
