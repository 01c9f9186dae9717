#include "responder.h"

#include "console.h"

#include <cstring>

namespace {

// Bytes 0 to 34 of the status reply; the rest of the 256 bytes are 0.
constexpr unsigned char status_reply_head[] = {
    0x45, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x06, 0x32, 0x01, 0x03,
    0x03, 0x00, 0x05, 0x00, 0x00, 0x3a, 0x98, 0x03, 0x00, 0x01, 0x00, 0x19,
    0x00, 0xb4, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
};
static_assert(sizeof status_reply_head == 35);

} // namespace

void build_status_reply()
{
    std::memset(reply_buffer, 0, reply_size);
    std::memcpy(reply_buffer, status_reply_head, sizeof status_reply_head);
}

bool answer_request()
{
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
