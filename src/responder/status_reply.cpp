#include "responder.h"

#include "console.h"
#include "status_record.h"

#include <cstring>

namespace {

// True when the datagram is the status reply itself. Anyone can forge a
// request from port 4040 of this host, or of another stand-in: answered, its
// reply comes back as a request, and the two would answer each other for
// ever. No controller sends the status record as a request.
bool is_status_reply(const unsigned char* datagram, int length)
{
    if (length != reply_size)
        return false;
    if (std::memcmp(datagram, status_reply_head, sizeof status_reply_head) != 0)
        return false;
    for (int i = sizeof status_reply_head; i < reply_size; ++i)
        if (datagram[i] != 0)
            return false;
    return true;
}

// Leaves datagram i, the one in hand, unanswered. The replies before it go
// first, so that the replies still to send stay one run.
bool pass_over(int i)
{
    requests_taken = i;
    bool ok = send_replies();
    // A failed send took back the lines after it, this one's too: it is
    // taken again if the run goes on.
    if (requests_taken == i) {
        requests_taken = i + 1;
        replies_done = i + 1;
    }
    return ok;
}

} // namespace

void build_status_reply()
{
    std::memset(reply_buffer, 0, reply_size);
    std::memcpy(reply_buffer, status_reply_head, sizeof status_reply_head);
}

bool answer_request()
{
    int i = requests_taken - 1;
    if (is_status_reply(requests.head[i], requests.length[i]))
        return pass_over(i);
    if (requests_taken < requests_received && !replies_one_by_one)
        return true;
    return send_replies();
}

bool send_replies()
{
    int first = replies_done;
    int count = requests_taken - first;
    if (count == 0)
        return true;
    build_status_reply();
    int sent = send_batch(listen_socket, reinterpret_cast<const char*>(reply_buffer), reply_size,
                          &requests.from[first], count);
    replies_done += sent;
    if (sent == count)
        return true;

    int failed = first + sent;
    int error = WSAGetLastError();
    // Its error line comes right after its own line: the lines of the
    // datagrams after it were printed but their replies did not go, so they
    // are taken back, and those datagrams are taken again if the run goes on.
    console_discard(line_ends[failed]);
    console_printf("ERROR: sendto failed with error %d\n", error);
    replies_done = failed + 1;
    requests_taken = failed + 1;
    // Anyone can forge the source of a datagram: a reply that cannot go
    // where it came from must not end the service for everyone else.
    return destination_error(error);
}
