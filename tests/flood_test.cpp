// Summary lines under a flood. The responder holds lines in a buffer while
// datagrams keep coming, so these tests check the promises that buffer must
// keep: whatever ends the run in the middle of a flood, every datagram that
// was answered has its whole line in the output, in order; and once the
// responder is idle, every line so far is out.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using sink = launch_options::sink;

constexpr int window = 64;          // requests in flight
constexpr int flood_before_end = 2000;
constexpr int burst = 100;          // queued at once; fits the socket buffer

bytes flood_datagram(std::uint32_t n)
{
    return make_datagram("Fld", n, 97);
}

// The output a run must show: the ready line, then the lines of flood
// datagrams 0 to count - 1.
std::string flood_output(int count)
{
    std::string text(ready_line);
    for (int i = 0; i < count; ++i)
        text += summary_line(flood_datagram(static_cast<std::uint32_t>(i)));
    return text;
}

int count_lines(const std::string& text)
{
    return static_cast<int>(std::count(text.begin(), text.end(), '\n'));
}

// One client keeping a window of numbered datagrams in flight.
struct flood {
    udp_client client;
    std::uint32_t sent = 0;
    int answered = 0;
    int wrong = 0;

    void fill()
    {
        while (static_cast<int>(sent) - answered < window)
            client.send(flood_datagram(sent++));
    }
    // Takes the replies that are there (waiting up to limit for the first).
    bool take(std::chrono::milliseconds limit)
    {
        bool any = false;
        while (auto reply = client.receive(any ? 0ms : limit)) {
            any = true;
            ++answered;
            wrong += *reply != expected_reply();
        }
        return any;
    }
    bool run_until(int replies)
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (answered < replies && std::chrono::steady_clock::now() < deadline) {
            fill();
            take(100ms);
        }
        return answered >= replies;
    }
};

// ---- the run ends in the middle of a flood ----------------------------------

enum class ending { key, signal, send_error };

struct end_case {
    const char* name;
    ending how;
    int sig;
};

const end_case end_cases[] = {
    {"key", ending::key, 0},
    {"SIGINT", ending::signal, SIGINT},
    {"SIGTERM", ending::signal, SIGTERM},
    {"SIGHUP", ending::signal, SIGHUP},
    {"SIGQUIT", ending::signal, SIGQUIT},
    {"send_error", ending::send_error, 0},
};

class FloodEnds : public ::testing::TestWithParam<end_case> {
protected:
    void SetUp() override
    {
        // SIGQUIT dumps core by default; the test wants the status, not a file.
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }
};

// Standard output to a file, as a user who logs the run. While the flood goes
// on the lines wait in the responder's buffer; the end of the run, whatever
// its cause, must write them all out whole.
TEST_P(FloodEnds, EveryAnsweredDatagramHasItsWholeLine)
{
    const end_case& c = GetParam();
    responder_process responder({.output = sink::file, .fault_shim = c.how == ending::send_error});
    ASSERT_TRUE(responder.wait_ready());
    flood load;
    udp_client failing_client;
    ASSERT_TRUE(load.run_until(flood_before_end)) << "the flood was not answered";

    // Make sure lines are waiting in the buffer when the end comes: with the
    // responder stopped, queue a burst; once it has answered the first of
    // them, the rest are still queued and it has not been idle since.
    while (load.answered < static_cast<int>(load.sent))
        ASSERT_TRUE(load.take(patience)) << "no reply";
    responder.signal(SIGSTOP);
    ASSERT_TRUE(responder.wait_stopped());
    for (int i = 0; i < burst; ++i)
        load.client.send(flood_datagram(load.sent++));
    responder.signal(SIGCONT);
    auto first = load.client.receive();
    ASSERT_TRUE(first) << "no reply to the burst";
    ++load.answered;
    load.wrong += *first != expected_reply();

    switch (c.how) {
    case ending::key:
        responder.type("q");
        break;
    case ending::signal:
        responder.signal(c.sig);
        break;
    case ending::send_error:
        // Our own socket fails (EBADF, by the fault shim) on the reply to
        // this request: the run ends, waiting for its key.
        failing_client.send(fault_request("Err", 1, "send 9"));
        break;
    }

    // The flood goes on until the run has ended (or, after the error, until
    // the program waits for its key: no more replies come).
    std::optional<int> status;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        load.fill();
        if (load.take(50ms))
            continue;
        if (c.how == ending::send_error) {
            if (responder.output().find("ERROR") != std::string::npos)
                break;
        } else if ((status = responder.wait_exit(0ms))) {
            break;
        }
    }
    load.take(0ms);   // replies sent before the end are all queued by now
    EXPECT_EQ(load.wrong, 0);

    std::string output = responder.output();
    if (c.how == ending::send_error) {
        // The lines are out while the program waits for the key.
        // Compared whole: a line-by-line diff of thousands of lines would not fit in memory.
        EXPECT_TRUE(output == flood_output(load.answered) + "Err - 1\nERROR: sendto failed with error 9\n")
            << load.answered << " answered; output of " << output.size() << " bytes ends with "
            << output.substr(output.size() - std::min<std::size_t>(output.size(), 200));
        responder.type("x");
        status = responder.wait_exit();
        ASSERT_TRUE(status);
        ASSERT_TRUE(WIFEXITED(*status));
        EXPECT_EQ(WEXITSTATUS(*status), 'x');
        EXPECT_EQ(responder.output(), output) << "nothing more after the key";
        return;
    }

    ASSERT_TRUE(status) << "the run did not end";
    if (c.how == ending::key) {
        ASSERT_TRUE(WIFEXITED(*status)) << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 'q');
    } else {
        ASSERT_TRUE(WIFSIGNALED(*status)) << *status;
        EXPECT_EQ(WTERMSIG(*status), c.sig);
    }
    // Whole lines in order, none cut: the output is exactly the lines of the
    // first datagrams. A key ends the run after the datagram in hand has been
    // answered; a signal may come after the lines of a batch and before its
    // replies (at most 64 datagrams, the most one receive takes).
    int lines = count_lines(output) - 1;
    EXPECT_EQ(output, flood_output(lines));
    EXPECT_GE(lines, load.answered) << "answered datagrams without their lines";
    EXPECT_LE(lines, load.answered + (c.how == ending::key ? 0 : 64));
}

INSTANTIATE_TEST_SUITE_P(Flood, FloodEnds, ::testing::ValuesIn(end_cases),
                         case_name{});

// A request forged from a broadcast address in the middle of a flood: no
// reply can go there, so its send fails (EACCES), and the flood is answered
// on as before.
TEST(FloodWithForgedBroadcast, GoesOnAnswering)
{
    responder_process responder({.output = sink::file});
    ASSERT_TRUE(responder.wait_ready());
    flood load;
    ASSERT_TRUE(load.run_until(500)) << "the flood was not answered";
    if (!send_forged(0x7FFFFFFF, 4041, make_datagram("Brd", 1, 97)))
        GTEST_SKIP() << "raw sockets refused here (" << std::strerror(errno) << ")";
    const std::string forged_lines = "Brd - 1\nERROR: sendto failed with error 13\n";
    ASSERT_TRUE(responder.wait_for_output(forged_lines)) << responder.output().size();
    int before_key = load.answered + 1000;
    ASSERT_TRUE(load.run_until(before_key)) << "the flood stopped after the forged request";

    responder.type("q");
    std::optional<int> status;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!status && std::chrono::steady_clock::now() < deadline) {
        load.fill();
        load.take(50ms);
        status = responder.wait_exit(0ms);
    }
    ASSERT_TRUE(status) << "the key did not end the run";
    ASSERT_TRUE(WIFEXITED(*status)) << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'q');
    load.take(0ms);
    EXPECT_EQ(load.wrong, 0);

    // The flood's lines in order, the forged request's two between two of them.
    std::string output = responder.output();
    auto at = output.find(forged_lines);
    ASSERT_NE(at, std::string::npos);
    output.erase(at, forged_lines.size());
    EXPECT_TRUE(output == flood_output(load.answered))
        << load.answered << " answered; output of " << output.size() << " bytes";
}

// ---- lines are live ---------------------------------------------------------

struct live_case {
    const char* name;
    sink output;
};

const live_case live_cases[] = {
    {"pipe", sink::pipe},
    {"file", sink::file},
    {"terminal", sink::terminal},
};

class LinesLive : public ::testing::TestWithParam<live_case> {};


// A reader (tail -f, a pipe, the screen) sees every line as soon as the
// responder is idle: after a burst much longer than one flush, and after a
// single datagram on its own, without anything more coming.
TEST_P(LinesLive, EveryLineIsOutWhenTheResponderWaits)
{
    sink output = GetParam().output;
    responder_process responder({.output = output});
    ASSERT_TRUE(responder.wait_for_output(as_shown(std::string(ready_line), output)));
    flood load;
    for (int burst : {5000, 1, 1}) {
        int target = load.answered + burst;
        while (load.answered < target) {
            while (static_cast<int>(load.sent) < target && static_cast<int>(load.sent) - load.answered < window)
                load.client.send(flood_datagram(load.sent++));
            ASSERT_TRUE(load.take(patience)) << "no reply";
            if (output == sink::terminal)
                responder.output();   // a terminal shows the lines as they come
        }
        std::string expected = as_shown(flood_output(load.answered), output);
        ASSERT_TRUE(responder.wait_for_output(expected)) << "after " << load.answered << " datagrams";
        EXPECT_EQ(responder.output(), expected);
    }
    EXPECT_EQ(load.wrong, 0);
    EXPECT_TRUE(responder.running());
}

INSTANTIATE_TEST_SUITE_P(Flood, LinesLive, ::testing::ValuesIn(live_cases),
                         case_name{});

// A client that sends its next request as soon as it has its reply leaves
// gaps short enough that the responder asks again for a while instead of
// sleeping. Whenever such a client stops, the responder must still go to
// sleep and cost no CPU, whatever the last gap was.
TEST(Flood, SleepsOnceRequestsInQuickSuccessionStop)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    std::string expected(ready_line);
    std::uint32_t n = 0;
    for (int series = 0; series < 5; ++series) {
        for (int i = 0; i < 300; ++i, ++n) {
            bytes d = make_datagram("Qck", n, 97);
            client.send(d);
            expected += summary_line(d);
            auto reply = client.receive();
            ASSERT_TRUE(reply) << "no reply to " << n;
            ASSERT_EQ(*reply, expected_reply());
        }
        ASSERT_TRUE(responder.wait_for_output(expected)) << "after " << n << " datagrams";
        auto before = responder.cpu_time();
        std::this_thread::sleep_for(200ms);
        auto used = responder.cpu_time() - before;
        EXPECT_LT(used, 20ms) << "used " << used.count() << " ms of CPU in 0.2 s with no datagram";
    }
    EXPECT_EQ(responder.output(), expected);
}

// A controller that sends a burst of requests and reads only afterwards
// (the README's Troubleshooting): the replies its own receive queue has no
// room for are dropped there, by its system. The responder prints every line
// and no error line all the same; a controller whose queue takes the burst
// (SO_RCVBUF) gets every reply.
struct controller_queue_case {
    const char* name;
    int receive_buffer;   // SO_RCVBUF asked, in bytes
    bool takes_the_burst;
};

const controller_queue_case controller_queue_cases[] = {
    {"small_queue_loses_replies", 2048, false},
    {"queue_for_the_burst_keeps_them_all", 200 * 1024, true},
};

class ControllerQueue : public ::testing::TestWithParam<controller_queue_case> {};

TEST_P(ControllerQueue, ABurstReadAfterwardsFitsOrIsLostThereWithEveryLinePrinted)
{
    const auto& c = GetParam();
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    ASSERT_EQ(setsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &c.receive_buffer, sizeof c.receive_buffer), 0);
    int granted = 0;
    socklen_t length = sizeof granted;
    getsockopt(client.fd(), SOL_SOCKET, SO_RCVBUF, &granted, &length);
    // The kernel doubles the size asked, up to twice net.core.rmem_max.
    if (c.takes_the_burst && granted < c.receive_buffer)
        GTEST_SKIP() << "this host's net.core.rmem_max gives a receive queue of only " << granted << " bytes";

    std::string lines(ready_line);
    for (int i = 0; i < burst; ++i) {
        bytes d = make_datagram("Bst", static_cast<std::uint32_t>(i), 97);
        client.send(d);
        lines += summary_line(d);
    }
    // Every line is out once the responder is idle, after the replies went.
    ASSERT_TRUE(responder.wait_for_output(lines)) << responder.output();
    EXPECT_EQ(responder.output(), lines) << "an error line for replies lost at the controller";
    int replies = 0;
    while (client.receive(c.takes_the_burst && replies < burst ? patience : 0ms))
        ++replies;
    if (c.takes_the_burst) {
        EXPECT_EQ(replies, burst);
    } else {
        EXPECT_GT(replies, 0);
        EXPECT_LT(replies, burst / 2) << "a queue of " << granted << " bytes held most of the burst";
    }
}

INSTANTIATE_TEST_SUITE_P(Flood, ControllerQueue, ::testing::ValuesIn(controller_queue_cases), case_name{});

} // namespace
