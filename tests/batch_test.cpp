// Datagrams that arrive together. The responder takes every datagram queued
// at once in one receive and sends their replies together; each datagram must
// still be handled as if it had come alone. To make datagrams arrive
// together, the tests queue them while the responder is stopped (SIGSTOP) in
// its receive, and let it go on (SIGCONT): the receive then finds them all.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <functional>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>

namespace {

// Runs queue() while the responder is stopped, then lets it go on.
void arrive_together(responder_process& responder, const std::function<void()>& queue)
{
    responder.signal(SIGSTOP);
    ASSERT_TRUE(responder.wait_stopped());
    queue();
    responder.signal(SIGCONT);
}

// Replies that come to client within a short while after the first.
int replies_to(udp_client& client, std::chrono::milliseconds first = patience)
{
    int n = 0;
    while (auto reply = client.receive(n == 0 ? first : 300ms)) {
        EXPECT_EQ(*reply, expected_reply());
        ++n;
    }
    return n;
}


struct sink_case {
    const char* name;
    launch_options::sink output;
};

const sink_case sink_cases[] = {
    {"pipe", launch_options::sink::pipe},
    {"file", launch_options::sink::file},
    {"terminal", launch_options::sink::terminal},
};

class BatchTo : public ::testing::TestWithParam<sink_case> {};

// Datagrams from two clients and one from source port 0, which cannot be
// answered, all in one receive: one line each in the order they came, the
// error line right after the line of the datagram it belongs to, and every
// other datagram answered, those after the failed one included. On a
// terminal, where each line is written at once and none can be taken back,
// as much as elsewhere.
TEST_P(BatchTo, LinesInArrivalOrderAndASendErrorRightAfterItsLine)
{
    auto output = GetParam().output;
    responder_process responder({.output = output});
    ASSERT_TRUE(responder.wait_for_output(as_shown(std::string(ready_line), output)));
    udp_client first;
    udp_client second;
    std::string expected(ready_line);
    bool forged = true;
    arrive_together(responder, [&] {
        cpu_pin sending_order;
        for (std::uint32_t i = 0; i < 12; ++i) {
            udp_client& client = i % 2 ? second : first;
            bytes d = make_datagram(i % 2 ? "Two" : "One", i, 97 + i);
            client.send(d);
            expected += summary_line(d);
            if (i == 5) {
                bytes z = make_datagram("Zer", 0xFFFFFFFF, 100);
                forged = send_forged(0x7F000001, 0, z);
                expected += summary_line(z) + "ERROR: sendto failed with error 22\n";
            }
        }
    });
    if (!forged)
        GTEST_SKIP() << "raw sockets refused here (" << std::strerror(errno) << ")";
    EXPECT_EQ(replies_to(first), 6);
    EXPECT_EQ(replies_to(second), 6);
    ASSERT_TRUE(answered(first, make_datagram("Aft", 1, 97))) << "the run goes on";
    expected += "Aft - 1\n";
    ASSERT_TRUE(responder.wait_for_output(as_shown(expected, output))) << responder.output();
    EXPECT_EQ(responder.output(), as_shown(expected, output));
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchTo, ::testing::ValuesIn(sink_cases), case_name{});

// Datagrams of one receive that are not all answered: a request forged from
// port 0, whose reply fails, and the status reply itself, which gets no
// reply. Whatever happens to the replies around it, every datagram has its
// line, in the order they came, and the error line comes right after the
// line of the datagram it belongs to. The arrangement is spelt in letters:
// R a request from the client, Z one forged from port 0, S the status reply.
struct unanswered_case {
    const char* name;
    launch_options::sink output;
    const char* arrangement;
};

const unanswered_case unanswered_cases[] = {
    {"failure_right_before_the_status_reply_to_a_pipe", launch_options::sink::pipe, "RZSR"},
    {"failure_right_before_the_status_reply_to_a_file", launch_options::sink::file, "RZSR"},
    {"failure_two_before_the_status_reply", launch_options::sink::pipe, "ZRSR"},
    {"failure_right_after_the_status_reply", launch_options::sink::pipe, "RSZR"},
    {"failures_around_two_status_replies", launch_options::sink::file, "ZSZSRZ"},
};

class BatchUnanswered : public ::testing::TestWithParam<unanswered_case> {};

TEST_P(BatchUnanswered, EveryDatagramKeepsItsLineInArrivalOrder)
{
    const auto& c = GetParam();
    responder_process responder({.output = c.output});
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    std::string expected(ready_line);
    int replies = 0;
    bool forged = true;
    arrive_together(responder, [&] {
        cpu_pin sending_order;
        std::uint32_t n = 0;
        for (const char* kind = c.arrangement; *kind != '\0'; ++kind, ++n) {
            bytes d = *kind == 'S' ? expected_reply() : make_datagram("Req", n, 97);
            if (*kind == 'Z') {
                forged = forged && send_forged(0x7F000001, 0, d);
            } else {
                client.send(d);
            }
            expected += summary_line(d);
            if (*kind == 'Z')
                expected += "ERROR: sendto failed with error 22\n";
            replies += *kind == 'R';
        }
    });
    if (!forged)
        GTEST_SKIP() << "raw sockets refused here (" << std::strerror(errno) << ")";
    EXPECT_EQ(replies_to(client), replies);
    ASSERT_TRUE(answered(client, make_datagram("Aft", 1, 97))) << "the run goes on";
    expected += "Aft - 1\n";
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
    EXPECT_EQ(responder.output(), expected);
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchUnanswered, ::testing::ValuesIn(unanswered_cases), case_name{});

// A key pressed before a batch is taken stops the run after the first
// datagram of it: that one is summarised and answered, the rest are neither,
// like datagrams still queued when the socket closes.
TEST(Batch, AKeyStopsTheRunAfterTheDatagramInHand)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    arrive_together(responder, [&] {
        for (std::uint32_t i = 0; i < 20; ++i)
            client.send(make_datagram("Key", i, 97));
        ASSERT_TRUE(responder.press("k"));
    });
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "the key did not end the run";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'k');
    EXPECT_EQ(replies_to(client, 1s), 1);
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Key - 0\n");
}

// Fields that a short datagram does not reach read as 0, whatever a longer
// datagram left in the same slot of an earlier receive.
TEST(Batch, ShortDatagramsReadZerosWhateverTheirSlotHeld)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    std::vector<bytes> rounds[2];
    for (std::size_t i = 0; i < 8; ++i) {
        rounds[0].push_back(make_datagram("Lng", 0xA1B2C3D4 + static_cast<std::uint32_t>(i), 300, 0xEE));
        bytes s = make_datagram("Sh", std::nullopt, i * 13, 0x00);   // 0 to 91 bytes
        if (i == 7)
            s = with(make_datagram("S95", std::nullopt, 95, 0x00), 93, {0x01, 0x02});
        rounds[1].push_back(s);
    }
    std::string expected(ready_line);
    for (const auto& datagrams : rounds) {
        arrive_together(responder, [&] {
            for (const auto& d : datagrams) {
                client.send(d);
                expected += summary_line(d);
            }
        });
        EXPECT_EQ(replies_to(client), 8);
    }
    EXPECT_NE(expected.find("S95 - 16908288\n"), std::string::npos);
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
    EXPECT_EQ(responder.output(), expected);
}

// How many of count short datagrams a socket that asks for the responder's
// receive queue (256 KiB) holds when nothing takes them. The kernel caps the
// request at net.core.rmem_max, which belongs to the host: a network
// namespace can read it but not set it.
int datagrams_a_queue_holds(int count)
{
    int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    int size = 256 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    int sender = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    bytes d = make_datagram("Cap", 0, 100);
    for (int i = 0; i < count; ++i)
        sendto(sender, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    int held = 0;
    char buffer[256];
    while (recv(s, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
        ++held;
    close(sender);
    close(s);
    return held;
}

// A controller with 256 requests in flight must lose none; the socket's
// default queue holds exactly 256 short datagrams when nothing takes them.
// A burst of 400, queued while the responder cannot run, is answered whole.
// That needs the queue the responder asks for, which the host's
// net.core.rmem_max may cap below it (208 KiB on a stock system is enough).
TEST(Batch, ABurstOf400IsAnsweredWhole)
{
    if (int held = datagrams_a_queue_holds(400); held < 400)
        GTEST_SKIP() << "this host's net.core.rmem_max lets a receive queue hold only " << held
                     << " of 400 requests; raise it (sysctl -w net.core.rmem_max=262144) to run this";
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    arrive_together(responder, [&] {
        for (std::uint32_t i = 0; i < 400; ++i)
            client.send(make_datagram("Bst", i, 100));
    });
    EXPECT_EQ(replies_to(client), 400);
    ASSERT_TRUE(responder.wait_for_output("Bst - 399\n")) << responder.output().size();
}

// The program's own socket fails at a reply in the middle of a batch: the
// replies before it have gone, its line and the error line are the last
// lines, the datagrams after it are neither summarised nor answered, and the
// run ends through the close sequence (the key acknowledges it).
TEST(Batch, OwnSocketFailingMidBatchEndsTheRunAfterThatDatagram)
{
    responder_process responder({.fault_shim = true});
    ASSERT_TRUE(responder.wait_ready()) << responder.error_output();
    udp_client client;
    udp_client failing;
    std::string expected(ready_line);
    arrive_together(responder, [&] {
        cpu_pin sending_order;
        for (std::uint32_t i = 0; i < 4; ++i) {
            bytes d = make_datagram("Bef", i, 97);
            client.send(d);
            expected += summary_line(d);
        }
        failing.send(fault_request("Flt", 4, "send 9"));
        expected += "Flt - 4\nERROR: sendto failed with error 9\n";
        for (std::uint32_t i = 5; i < 9; ++i)
            client.send(make_datagram("Aft", i, 97));
    });
    EXPECT_EQ(replies_to(client), 4);
    EXPECT_FALSE(failing.receive(300ms));
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
    EXPECT_TRUE(responder.running()) << "did not wait for the key";
    responder.type("x");
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'x');
    EXPECT_EQ(responder.output(), expected);
}

// A fatal signal the instant a batch's replies have gone: every datagram
// answered has its whole line in the output, for the lines are in the
// buffer before the replies leave.
struct signal_case {
    const char* name;
    int sig;
};

const signal_case signal_cases[] = {
    {"SIGINT", SIGINT},
    {"SIGTERM", SIGTERM},
    {"SIGHUP", SIGHUP},
    {"SIGQUIT", SIGQUIT},
};

class BatchSignal : public ::testing::TestWithParam<signal_case> {};

TEST_P(BatchSignal, RightAfterTheRepliesLeavesEveryLineOut)
{
    rlimit no_core{0, 0};   // SIGQUIT would dump core
    setrlimit(RLIMIT_CORE, &no_core);
    int sig = GetParam().sig;
    responder_process responder({.output = launch_options::sink::file, .fault_shim = true});
    ASSERT_TRUE(responder.wait_ready()) << responder.error_output();
    udp_client client;
    std::string expected(ready_line);
    arrive_together(responder, [&] {
        for (std::uint32_t i = 0; i < 9; ++i) {
            bytes d = make_datagram("Sig", i, 97);
            client.send(d);
            expected += summary_line(d);
        }
        client.send(fault_request("Kil", 9, "kill " + std::to_string(sig)));
        expected += "Kil - 9\n";
    });
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "the signal did not end the run";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), sig);
    EXPECT_EQ(replies_to(client), 10);
    EXPECT_EQ(responder.output(), expected);
}

INSTANTIATE_TEST_SUITE_P(Batch, BatchSignal, ::testing::ValuesIn(signal_cases), case_name{});

} // namespace
