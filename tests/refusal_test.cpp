// System calls refused, as the seccomp filter of a service manager or a
// container runtime refuses them (ENOSYS or EPERM): the program runs under
// seccomp_refuse.cpp on a pseudo-terminal of its own. Each refusal may cost
// something (batching, a signal for input, the keyboard itself), but the
// service goes on: every request answered, standard output exactly the
// lines, the terminal's mode as found, and either a key still ends the run
// or the terminal, never standard output, says once that it cannot.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <sys/wait.h>
#include <thread>

namespace {

constexpr std::string_view keyboard_note =
    "Keys cannot be read here: press Ctrl+C or send a signal to end the run.\r\n";

int occurrences(const std::string& text, std::string_view what)
{
    int count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        ++count;
    return count;
}

struct refusal_case {
    const char* name;
    const char* rule;   // for seccomp_refuse
    bool keys_read;     // a key still ends the run; else the note says it cannot
};

const refusal_case refusal_cases[] = {
    // The batch calls: one datagram at a time from then on.
    {"recvmmsg ENOSYS", "recvmmsg:ENOSYS", true},
    {"recvmmsg EPERM", "recvmmsg:EPERM", true},
    {"sendmmsg ENOSYS", "sendmmsg:ENOSYS", true},
    {"sendmmsg EPERM", "sendmmsg:EPERM", true},
    // IP_PKTINFO and SO_RCVBUF: replies from the system's choice of address,
    // a smaller receive queue.
    {"setsockopt EPERM", "setsockopt:EPERM", true},
    // No input signal (O_ASYNC, or SIGIO's handler): keys looked for by the
    // clock.
    {"fcntl EPERM", "fcntl:EPERM", true},
    {"SIGIO handler ENOSYS", "rt_sigaction/0=SIGIO:ENOSYS", true},
    // The key test asks FIONREAD instead.
    {"poll ENOSYS", "poll:ENOSYS", true},
    {"poll EPERM", "poll:EPERM", true},
    // Nothing could give the terminal back on a signal: it is never changed.
    {"rt_sigaction ENOSYS", "rt_sigaction:ENOSYS", false},
    {"rt_sigaction EPERM", "rt_sigaction:EPERM", false},
    // The terminal cannot be asked its mode, who is in front, or whether a
    // key has come.
    {"TCGETS ENOSYS", "ioctl/1=TCGETS:ENOSYS", false},
    {"TIOCGPGRP EPERM", "ioctl/1=TIOCGPGRP:EPERM", false},
    {"poll and FIONREAD EPERM", "poll:EPERM,ioctl/1=FIONREAD:EPERM", false},
};

class RefusedCall : public ::testing::TestWithParam<refusal_case> {};

// Requests from two clients, some taken in one receive, are all answered
// with their lines. Then a key typed while idle ends the run after the next
// datagram, or, where keys cannot be read, the terminal has been told so
// once and a whole line typed there changes nothing: Ctrl+C ends the run.
TEST_P(RefusedCall, ServesOnAndAKeyEndsTheRunOrTheTerminalIsTold)
{
    const auto& c = GetParam();
    responder_process responder({.refuse = c.rule});
    ASSERT_TRUE(responder.wait_ready()) << responder.output() << responder.error_output();
    ASSERT_NO_FATAL_FAILURE(expect_two_clients_answered(responder));
    std::string expected = std::string(ready_line) + "One - 1\nTwo - 2\nOne - 3\n";

    udp_client client;
    ASSERT_TRUE(wait_for_datagram_wait(responder.pid()));
    if (!c.keys_read) {
        ASSERT_TRUE(responder.wait_for_terminal(keyboard_note)) << responder.terminal_output();
    }
    // Where keys are not read the terminal is in the mode it was found in,
    // where only a whole line is input.
    ASSERT_TRUE(responder.press(c.keys_read ? "q" : "q\r"));
    ASSERT_TRUE(answered(client, make_datagram("Key", 4, 97)));
    expected += "Key - 4\n";
    if (c.keys_read) {
        auto status = responder.wait_exit();
        ASSERT_TRUE(status) << "the key was never seen";
        ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 'q');
        EXPECT_EQ(responder.pending_input(), 0);
        EXPECT_EQ(occurrences(responder.terminal_output(), keyboard_note), 0) << responder.terminal_output();
    } else {
        ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
        ASSERT_TRUE(wait_for_datagram_wait(responder.pid()));   // its key test done
        ASSERT_TRUE(responder.running()) << "a key ended the run";
        ASSERT_TRUE(answered(client, make_datagram("Key", 5, 97)));
        expected += "Key - 5\n";
        ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
        responder.type("\x03");
        auto status = responder.wait_exit();
        ASSERT_TRUE(status) << "Ctrl+C did not end the run";
        ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
        EXPECT_EQ(WTERMSIG(*status), SIGINT);
        EXPECT_EQ(occurrences(responder.terminal_output(), keyboard_note), 1) << responder.terminal_output();
    }
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), responder.initial_terminal_mode()));
    EXPECT_EQ(responder.output(), expected);
    EXPECT_EQ(responder.error_output(), "");
}

// Ctrl+C ends an idle run at once, with its lines written and the terminal
// as it was found.
TEST_P(RefusedCall, CtrlCEndsTheRun)
{
    const auto& c = GetParam();
    responder_process responder({.refuse = c.rule});
    ASSERT_TRUE(responder.wait_ready()) << responder.output() << responder.error_output();
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Int", 1, 97)));
    ASSERT_TRUE(wait_for_datagram_wait(responder.pid()));
    if (!c.keys_read) {
        ASSERT_TRUE(responder.wait_for_terminal(keyboard_note)) << responder.terminal_output();
    }
    responder.type("\x03");
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "Ctrl+C did not end the run";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGINT);
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), responder.initial_terminal_mode()));
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Int - 1\n");
    EXPECT_EQ(responder.error_output(), "");
}

INSTANTIATE_TEST_SUITE_P(Seccomp, RefusedCall, ::testing::ValuesIn(refusal_cases), case_name{});

// Lines to the terminal whose mode cannot be asked (TCGETS refused, so
// isatty says no): still a terminal, so the tag bytes show in their cat -v
// form, each line at once, with the note once between them.
TEST(RefusedTerminalQuestion, LinesOnTheTerminalStayVisible)
{
    responder_process responder({.output = launch_options::sink::terminal, .refuse = "ioctl/1=TCGETS:ENOSYS"});
    ASSERT_TRUE(responder.wait_for_output("on port 4040...")) << responder.output();
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("\x1b[c", 1, 97)));
    std::string expected = as_shown(std::string(ready_line), launch_options::sink::terminal) +
                           std::string(keyboard_note) + "^[[c - 1\r\n";
    ASSERT_TRUE(responder.wait_for_output("^[[c - 1")) << responder.output();
    responder.type("\x03");
    auto status = responder.wait_exit();
    ASSERT_TRUE(status && WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGINT);
    EXPECT_EQ(responder.output().substr(0, expected.size()), expected);
}

bool in_run_mode(responder_process& responder)
{
    return (responder.terminal_mode().c_lflag & (ICANON | ECHO)) == 0;
}

// A background job where poll is refused: its wait for a datagram, bounded
// so that a later `fg` is noticed, becomes a sleep. It serves on, takes the
// keyboard once in front, and a key ends the run.
TEST(RefusedPoll, ABackgroundJobServesOnAndTakesTheKeyboardInFront)
{
    responder_process responder({.terminal = launch_options::keyboard::background, .refuse = "poll:EPERM"});
    ASSERT_TRUE(responder.wait_ready()) << responder.output();
    udp_client client;
    for (std::uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(answered(client, make_datagram("Bgd", i, 97))) << responder.output();
    ASSERT_TRUE(responder.wait_for_output("Bgd - 2\n"));
    EXPECT_FALSE(in_run_mode(responder));
    ASSERT_TRUE(responder.put_job_in_front());
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!in_run_mode(responder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(in_run_mode(responder)) << "the job never took the keyboard";
    ASSERT_TRUE(responder.press("q"));
    ASSERT_TRUE(answered(client, make_datagram("Fgd", 3, 97)));
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "the key was never seen";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'q');
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), responder.initial_terminal_mode()));
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Bgd - 0\nBgd - 1\nBgd - 2\nFgd - 3\n");
}

} // namespace
