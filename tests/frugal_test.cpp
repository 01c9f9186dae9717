// What the program costs the machine it shares with the controller when
// traffic is light: no system call at all while nothing happens, and, when
// datagrams come one at a time, no more calls per datagram than taking it,
// answering it and writing its line. Counted by strace on the real program;
// no figure here is a time.
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

bool strace_installed()
{
    return access("/usr/bin/strace", X_OK) == 0 || access("/bin/strace", X_OK) == 0;
}

// The tracer pid of pid, from /proc (0: not traced).
int tracer_of(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("TracerPid:", 0) == 0)
            return std::stoi(line.substr(10));
    return 0;
}

// strace attached to one process, each call it makes a line of a file; the
// trace is complete once stopped.
class call_trace {
public:
    explicit call_trace(int pid) : traced_(pid)
    {
        char name[] = "/tmp/ecu-calls-XXXXXX";
        int fd = mkstemp(name);
        if (fd >= 0)
            close(fd);
        path_ = name;
        tracer_ = fork();
        if (tracer_ == 0) {
            // A tracer that keeps the shell's dispositions: Ctrl+C ends it.
            std::signal(SIGINT, SIG_DFL);
            execlp("strace", "strace", "-f", "-qq", "-o", path_.c_str(), "-p",
                   std::to_string(pid).c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~call_trace()
    {
        stop();
        // Kept where a test failed, for a look at every call.
        if (!::testing::Test::HasFailure())
            std::remove(path_.c_str());
    }
    call_trace(const call_trace&) = delete;
    call_trace& operator=(const call_trace&) = delete;

    // True once the process is really traced: from then on every call counts.
    bool attached()
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (std::chrono::steady_clock::now() < deadline) {
            if (tracer_of(traced_) == tracer_)
                return true;
            std::this_thread::sleep_for(1ms);
        }
        return false;
    }

    // Detaches and returns the calls made, by name. The call under way when
    // the trace began counts where it ends; the one still under way when it
    // ends (the wait for the next datagram) does not.
    std::map<std::string, int> stop_and_count()
    {
        stop();
        std::map<std::string, int> calls;
        std::ifstream trace(path_);
        std::string line;
        while (std::getline(trace, line)) {
            auto start = line.find_first_not_of("0123456789 ");   // the pid -f puts first
            auto paren = line.find('(');
            if (start == std::string::npos || paren == std::string::npos || paren < start ||
                line.find("<detached ...>") != std::string::npos)
                continue;   // an exit, a signal, or the wait left under way
            ++calls[line.substr(start, paren - start)];
        }
        return calls;
    }

    const std::string& path() const { return path_; }

private:
    void stop()
    {
        if (tracer_ <= 0)
            return;
        kill(tracer_, SIGINT);
        int status = 0;
        waitpid(tracer_, &status, 0);
        tracer_ = -1;
    }

    int traced_;
    int tracer_ = -1;
    std::string path_;
};

int total(const std::map<std::string, int>& calls)
{
    int n = 0;
    for (const auto& [name, count] : calls)
        n += count;
    return n;
}

std::string listed(const std::map<std::string, int>& calls)
{
    std::string text;
    for (const auto& [name, count] : calls)
        text += name + " " + std::to_string(count) + "; ";
    return text;
}

struct frugal_case {
    const char* name;
    launch_options::sink output;
};

const frugal_case frugal_cases[] = {
    {"OutputToAPipe", launch_options::sink::pipe},
    {"OutputToAFile", launch_options::sink::file},
    {"OutputToTheTerminal", launch_options::sink::terminal},
};

// A run with its output to the case's sink, past its start: one request
// answered, and back in its wait for the next.
class LightTraffic : public ::testing::TestWithParam<frugal_case> {
protected:
    void SetUp() override
    {
        if (!strace_installed())
            GTEST_SKIP() << "strace is not installed";
        responder_.emplace(launch_options{.output = GetParam().output});
        ASSERT_TRUE(responder_->wait_for_output("on port 4040...")) << responder_->output();
        ASSERT_TRUE(answered(client_, make_datagram("Fst", 0, 97)));
        ASSERT_TRUE(responder_->wait_for_output("Fst - 0"));
        ASSERT_TRUE(wait_for_datagram_wait(responder_->pid()));
    }

    std::optional<responder_process> responder_;
    udp_client client_;
};

// Idle with its keyboard and its socket open: not one call in seconds, so
// an idle program never wakes the machine.
TEST_P(LightTraffic, AnIdleRunMakesNoSystemCall)
{
    responder_process& responder = *responder_;
    call_trace trace(responder.pid());
    ASSERT_TRUE(trace.attached());
    std::this_thread::sleep_for(3s);   // the span watched, not a wait for a state
    auto calls = trace.stop_and_count();
    EXPECT_EQ(total(calls), 0) << listed(calls) << "(trace kept in " << trace.path() << ")";
    EXPECT_TRUE(responder.running());
}

// A trickle: datagrams one at a time, each 25 ms after the program has gone
// back to its wait (a controller polling a device now and then, not one that
// asks back to back: a pause of 20 ms ends any probe of whether polling
// pays, which a quick first request may have started). Per datagram one receive, one send
// and one write of its line, and no look at anything that nothing asked for.
TEST_P(LightTraffic, ADatagramAtATimeCostsAtMostThreeCalls)
{
    responder_process& responder = *responder_;
    constexpr int count = 40;
    call_trace trace(responder.pid());
    ASSERT_TRUE(trace.attached());
    for (std::uint32_t i = 1; i <= count; ++i) {
        ASSERT_TRUE(answered(client_, make_datagram("Tri", i, 97))) << i;
        ASSERT_TRUE(wait_for_datagram_wait(responder.pid())) << i;
        std::this_thread::sleep_for(25ms);   // the trickle's pace
    }
    auto calls = trace.stop_and_count();
    ASSERT_TRUE(responder.wait_for_output(
        as_shown("Tri - " + std::to_string(count) + "\n", GetParam().output)));
    EXPECT_LE(total(calls), 3 * count) << listed(calls) << "(trace kept in " << trace.path() << ")";
}

INSTANTIATE_TEST_SUITE_P(Frugal, LightTraffic, ::testing::ValuesIn(frugal_cases),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace
