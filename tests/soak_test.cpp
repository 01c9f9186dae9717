// A long run: a few hundred thousand datagrams of random sizes and contents
// from several clients. Every one gets the exact status record back, the
// output is exactly their summary lines in order, and the responder's peak
// memory does not grow with the count.
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <random>
#include <sys/socket.h>
#include <sys/wait.h>

#ifndef SOAK_DATAGRAMS
#define SOAK_DATAGRAMS 300000
#endif

namespace {

constexpr int datagram_count = SOAK_DATAGRAMS;
constexpr int client_count = 4;
constexpr std::size_t largest_datagram = 65507;

// Datagrams in flight at once. The responder's socket keeps the system's
// default receive buffer, and UDP drops what does not fit: the window stays
// well inside it, so a missing reply is the responder's fault.
constexpr std::size_t window_bytes = 96 * 1024;
constexpr int window_datagrams = 32;

// Waits for the next reply on a client's socket; true when it is the exact
// status record from port 4040. A fixed buffer: half a million replies are
// too many to allocate 64 KiB for each.
bool exact_reply(int fd, const bytes& record)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) <= 0)
        return false;
    static std::uint8_t buffer[65536];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr*>(&from), &len);
    return n == static_cast<ssize_t>(record.size()) && ntohs(from.sin_port) == responder_port &&
           std::equal(record.begin(), record.end(), buffer);
}

void send_slice(int fd, const std::uint8_t* data, std::size_t size)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(responder_port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(fd, data, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(size));
}

// Where two outputs part, told as the datagram whose line differs.
std::string first_difference(const std::string& got, const std::string& want,
                             const std::vector<std::size_t>& line_starts)
{
    std::size_t at = 0;
    while (at < got.size() && at < want.size() && got[at] == want[at])
        ++at;
    auto line = std::upper_bound(line_starts.begin(), line_starts.end(), at) - line_starts.begin();
    return "output differs at byte " + std::to_string(at) + ", in the line of datagram " +
           std::to_string(line - 1) + " (output " + std::to_string(got.size()) + " bytes, expected " +
           std::to_string(want.size()) + ")";
}

TEST(Soak, EveryDatagramAnsweredAndSummarisedInOrder)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready()) << responder.output();

    // Contents are slices of one random pool at random offsets: random
    // bytes without the cost of drawing each one.
    std::mt19937_64 random(20240605);
    bytes pool((1u << 20) + largest_datagram);
    for (auto& b : pool)
        b = static_cast<std::uint8_t>(random());
    auto draw_size = [&]() -> std::size_t {
        switch (random() % 64) {
        case 0: return largest_datagram;
        case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8:
            return random() % 301;   // short ones, whose fields the clear fills in
        default: return random() % (largest_datagram + 1);
        }
    };

    cpu_pin sending_order;
    udp_client clients[client_count];
    const bytes record = expected_reply();
    std::string expected(ready_line);
    std::vector<std::size_t> line_starts{expected.size()};
    line_starts.reserve(datagram_count + 2);
    long early_peak = 0;

    for (int sent = 0; sent < datagram_count;) {
        int pending[client_count] = {};
        std::size_t in_flight = 0;
        int in_window = 0;
        while (sent < datagram_count && in_window < window_datagrams) {
            std::size_t size = draw_size();
            if (in_window > 0 && in_flight + size > window_bytes)
                break;
            std::size_t offset = random() % (1u << 20);
            int c = static_cast<int>(random() % client_count);
            bytes datagram(pool.begin() + static_cast<std::ptrdiff_t>(offset),
                           pool.begin() + static_cast<std::ptrdiff_t>(offset + std::min<std::size_t>(size, 97)));
            ASSERT_NO_FATAL_FAILURE(send_slice(clients[c].fd(), pool.data() + offset, size));
            expected += summary_line(datagram);
            line_starts.push_back(expected.size());
            ++pending[c];
            in_flight += size;
            ++in_window;
            ++sent;
        }
        for (int c = 0; c < client_count; ++c)
            for (; pending[c] > 0; --pending[c])
                ASSERT_TRUE(exact_reply(clients[c].fd(), record))
                    << "no exact reply to client " << c << " by datagram " << sent;
        responder.output();   // keep the pipe from filling
        if (early_peak == 0 && sent >= datagram_count / 10)
            early_peak = responder.peak_memory_kib();
    }
    long late_peak = responder.peak_memory_kib();

    // A key stops the run after the next datagram, answered like the rest.
    ASSERT_TRUE(responder.press("q"));
    bytes last = make_datagram("End", 1, 97);
    ASSERT_TRUE(answered(clients[0], last));
    expected += summary_line(last);
    line_starts.push_back(expected.size());
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'q');

    const std::string& output = responder.output();
    EXPECT_TRUE(output == expected) << first_difference(output, expected, line_starts);
    for (auto& client : clients)
        EXPECT_FALSE(client.receive(20ms)) << "a reply nobody asked for";
    EXPECT_EQ(responder.error_output(), "");

    // Nothing is kept per datagram: the peak after a tenth of the run is the
    // peak at its end, give or take a few pages.
    RecordProperty("peak_memory_kib_at_a_tenth", std::to_string(early_peak));
    RecordProperty("peak_memory_kib_at_the_end", std::to_string(late_peak));
    ASSERT_GT(early_peak, 0);
    EXPECT_LE(late_peak - early_peak, 256) << "peak memory grew from " << early_peak << " KiB to "
                                           << late_peak << " KiB";
}

} // namespace
