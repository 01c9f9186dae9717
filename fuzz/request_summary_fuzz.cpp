// Request intake and the summary line against any datagram after any other.
//
// Input: a sequence of records, each one datagram:
//   3 bytes   size, big-endian, taken modulo 65537 (0 to 65536 bytes)
//   1 byte    k, the number of literal bytes that follow (fewer at the end)
//   k bytes   the datagram's first bytes; the rest of it repeats them (zeros
//             when k is 0)
// The datagrams go through a datagram socket, up to group_size at a time so
// that one receive takes several, into receive_request;
// print_request_summary writes each line through the real console output
// into a pipe on standard output. The line must be exactly the three tag
// bytes (0 where the datagram is shorter), " - ", the big-endian number at
// offset 93 (0 bytes where shorter) in signed decimal, and a line end,
// whatever earlier datagrams left in the same slot.
#include "console.h"
#include "request_intake.h"
#include "responder.h"
#include "summary_line.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr int max_records = 16;
constexpr int receive_size = 65536;
constexpr int group_size = 8;   // fewer than a datagram socket pair queues

int client_socket = -1;
int output_fd = -1;   // read end of the pipe on standard output

unsigned char datagram[receive_size];
char line[256];
char want[group_size][80];
int want_length[group_size];

// Names the broken property on standard error before the crash report.
#define check(condition) \
    ((condition) ? (void)0 : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition), std::abort()))

// The line the datagram of the given size must produce, worked out from the
// datagram alone.
int expected_line(std::size_t size, char* out)
{
    auto at = [&](std::size_t i) -> std::uint8_t { return i < size ? datagram[i] : 0; };
    std::uint32_t number = std::uint32_t{at(93)} << 24 | std::uint32_t{at(94)} << 16 |
                           std::uint32_t{at(95)} << 8 | std::uint32_t{at(96)};
    out[0] = static_cast<char>(at(0));
    out[1] = static_cast<char>(at(1));
    out[2] = static_cast<char>(at(2));
    return 3 + std::snprintf(out + 3, 64, " - %ld\n", static_cast<long>(static_cast<std::int32_t>(number)));
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // The responder's socket is one end of a datagram socket pair: it takes
    // datagrams of the whole receive size, which IPv4 UDP cannot carry.
    int pair[2];
    check(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) == 0);
    listen_socket = pair[0];
    client_socket = pair[1];
    int size = 1 << 20;
    setsockopt(client_socket, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);

    int out[2];
    check(pipe(out) == 0);
    check(dup2(out[1], STDOUT_FILENO) == STDOUT_FILENO);
    close(out[1]);
    output_fd = out[0];
    fcntl(output_fd, F_SETFL, fcntl(output_fd, F_GETFL) | O_NONBLOCK);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t at = 0;
    int queued = 0;
    auto take_queued = [&] {
        for (int i = 0; i < queued; ++i) {
            check(receive_request());
            print_request_summary();
            console_flush();
            ssize_t got = read(output_fd, line, sizeof line);
            check(got == want_length[i] && std::memcmp(line, want[i], static_cast<std::size_t>(got)) == 0);
        }
        queued = 0;
    };
    for (int record = 0; record < max_records && size - at >= 4; ++record) {
        std::size_t length = (std::size_t{data[at]} << 16 | std::size_t{data[at + 1]} << 8 | data[at + 2]) %
                             (receive_size + 1);
        std::size_t literal = data[at + 3];
        at += 4;
        if (literal > size - at)
            literal = size - at;
        for (std::size_t i = 0; i < length; ++i)
            datagram[i] = literal == 0 ? 0 : data[at + i % literal];
        at += literal;

        check(send(client_socket, datagram, length, 0) == static_cast<ssize_t>(length));
        want_length[queued] = expected_line(length, want[queued]);
        if (++queued == group_size)
            take_queued();
    }
    take_queued();
    return 0;
}
