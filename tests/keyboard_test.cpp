// The console keyboard: the responder's controlling terminal, never its
// standard input. Every case runs the real program on a pseudo-terminal of
// its own, with standard input from /dev/null.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <sys/wait.h>
#include <thread>

namespace {

bool is_run_mode(const termios& t, const termios& before)
{
    return (t.c_lflag & (ICANON | ECHO)) == 0 && (t.c_iflag & ICRNL) == 0 && (t.c_lflag & ISIG) != 0 &&
           t.c_oflag == before.c_oflag && t.c_cc[VMIN] == 1;
}

// Waits until the program has put the terminal in its run mode.
bool wait_for_run_mode(responder_process& responder, const termios& before)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!is_run_mode(responder.terminal_mode(), before)) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

class Keyboard : public ::testing::Test {
protected:
    void SetUp() override
    {
        before = responder.initial_terminal_mode();
        ASSERT_TRUE(responder.wait_ready()) << responder.output();
        ASSERT_TRUE(wait_for_run_mode(responder, before));
    }

    // The end of a run: the exit status, and the terminal just as it was.
    void expect_exit_code(int code)
    {
        auto status = responder.wait_exit();
        ASSERT_TRUE(status) << "still running";
        ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), code);
        EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), before));
        EXPECT_EQ(responder.error_output(), "");
    }

    responder_process responder;
    termios before{};
};

TEST_F(Keyboard, RunModeSeesOneKeyWithoutEchoAndKeepsSignals)
{
    termios t = responder.terminal_mode();
    EXPECT_EQ(t.c_lflag & (ICANON | ECHO), 0u) << "a key press must be seen without Enter or echo";
    EXPECT_EQ(t.c_iflag & (ICRNL | INLCR | IGNCR), 0u) << "Enter must stay 13";
    EXPECT_NE(t.c_lflag & ISIG, 0u) << "Ctrl+C and Ctrl+Z stay signals";
    EXPECT_EQ(t.c_oflag, before.c_oflag) << "output processing is left alone";
}

const key_press_case key_stop_cases[] = {
    {"letter", "q", 'q'},
    {"Enter", "\r", 13},
    {"Esc", "\x1b", 27},
    {"Space", " ", 32},
    {"cursor up", "\x1b[A", 0},
    {"F1", "\x1bOP", 0},
    {"F5", "\x1b[15~", 0},
    {"Linux console F1", "\x1b[[A", 0},
    {"UTF-8 e acute", "\xc3\xa9", 0xe9},
    {"UTF-8 euro sign", "\xe2\x82\xac", 0x20ac & 0xff},
    {"Backspace", "\x7f", 127},
    {"Alt+x", "\x1bx", 27},
    {"Alt+e acute", "\x1b\xc3\xa9", 27},
    {"Alt+O", "\x1bO", 27},
    {"Alt+bracket", "\x1b[", 27},
};

class KeyStop : public Keyboard, public ::testing::WithParamInterface<key_press_case> {};

// A key pressed while idle is seen after the next datagram, which is still
// summarised and answered; then the run ends with that key's code and no
// byte of the key is left for the shell.
TEST_P(KeyStop, KeyEndsTheRunAfterTheNextDatagram)
{
    ASSERT_TRUE(responder.press(GetParam().keys));
    std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(responder.running()) << "a key alone must not end the run while idle";
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Key", 1, 97)));
    expect_exit_code(GetParam().status);
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Key - 1\n");
    EXPECT_EQ(responder.pending_input(), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, KeyStop, ::testing::ValuesIn(key_stop_cases), case_name{});

TEST_F(Keyboard, KeysTypedAheadAreLeftForTheShell)
{
    ASSERT_TRUE(responder.press("qx"));
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Ahd", 1, 97)));
    expect_exit_code('q');
    EXPECT_EQ(responder.pending_input(), 1) << "the second key belongs to whoever reads next";
}

TEST_F(Keyboard, CtrlZStopsWithTheTerminalAsBeforeAndFgResumes)
{
    responder.type("\x1a");
    auto stopped = responder.wait_stopped();
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(WIFSTOPPED(*stopped));
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), before)) << "the shell must get its terminal back";

    responder.signal(SIGCONT);   // what fg does
    ASSERT_TRUE(wait_for_run_mode(responder, before));
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Ctz", 1, 97)));
    ASSERT_TRUE(responder.wait_for_output("Ctz - 1\n"));
    ASSERT_TRUE(responder.press("k"));   // idle: the key waits for the next datagram
    ASSERT_TRUE(answered(client, make_datagram("Ctz", 2, 97)));
    expect_exit_code('k');
}

struct signal_case {
    const char* name;
    int sig;
    const char* keys;   // typed to raise it, or empty: sent with kill
};

// Every signal whose default action ends the process.
const signal_case signal_cases[] = {
    {"Ctrl_C", SIGINT, "\x03"},
    {"Ctrl_backslash", SIGQUIT, "\x1c"},
    {"SIGTERM", SIGTERM, ""},
    {"SIGHUP", SIGHUP, ""},
    {"SIGPIPE", SIGPIPE, ""},
    {"SIGINT", SIGINT, ""},
    {"SIGUSR1", SIGUSR1, ""},
    {"SIGUSR2", SIGUSR2, ""},
    {"SIGALRM", SIGALRM, ""},
    {"SIGVTALRM", SIGVTALRM, ""},
    {"SIGPROF", SIGPROF, ""},
    {"SIGXCPU", SIGXCPU, ""},
    {"SIGXFSZ", SIGXFSZ, ""},
    {"SIGABRT", SIGABRT, ""},
    {"SIGPWR", SIGPWR, ""},
    {"SIGSYS", SIGSYS, ""},
    {"SIGTRAP", SIGTRAP, ""},
    {"SIGRTMIN", SIGRTMIN, ""},
    {"SIGRTMAX", SIGRTMAX, ""},
};

class FatalSignal : public Keyboard, public ::testing::WithParamInterface<signal_case> {};

// Killed in the loop, the program dies by the signal itself, with no end
// sequence, every line out, and the terminal as it was.
TEST_P(FatalSignal, RestoresTheTerminalAndDiesByTheSignal)
{
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Sig", 1, 97)));
    if (*GetParam().keys != '\0')
        responder.type(GetParam().keys);
    else
        responder.signal(GetParam().sig);
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), GetParam().sig);
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), before));
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Sig - 1\n");
    EXPECT_EQ(responder.error_output(), "");
}

INSTANTIATE_TEST_SUITE_P(Signals, FatalSignal, ::testing::ValuesIn(signal_cases),
                         case_name{});

// After a failure the final read is raw: Ctrl+C is a key, not an interrupt,
// and a lone Esc is told from an escape sequence.
const key_press_case final_key_cases[] = {
    {"Ctrl_C_is_3", "\x03", 3},
    {"Esc_is_27", "\x1b", 27},
    {"Enter_is_13", "\r", 13},
    {"cursor_key_is_0", "\x1b[B", 0},
};

class FinalKey : public ::testing::TestWithParam<key_press_case> {};

TEST_P(FinalKey, ReadAfterAFailureIsRaw)
{
    port_holder holder;
    responder_process responder;
    termios before = responder.initial_terminal_mode();
    ASSERT_TRUE(responder.wait_for_output("ERROR: bind failed with error 98\n"));
    responder.type(GetParam().keys);
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), GetParam().status);
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), before));
    EXPECT_EQ(responder.pending_input(), 0);
}

INSTANTIATE_TEST_SUITE_P(Keys, FinalKey, ::testing::ValuesIn(final_key_cases),
                         case_name{});

TEST(KeyboardNohup, IgnoredHangupStaysIgnored)
{
    responder_process responder({.ignore_sighup = true});
    ASSERT_TRUE(responder.wait_ready());
    responder.signal(SIGHUP);
    udp_client client;
    EXPECT_TRUE(answered(client, make_datagram("Noh", 1, 97)));
    EXPECT_TRUE(responder.running());
}

// A background job (`External_Control_UDP &`) writing to a terminal with
// tostop set: it is never stopped, never touches the terminal mode, and
// leaves typed keys to the foreground.
TEST(KeyboardBackground, ActsAsIfThereWereNoKeyboard)
{
    responder_process responder({.terminal = launch_options::keyboard::background,
                                 .output = launch_options::sink::terminal,
                                 .tostop = true});
    termios before = responder.initial_terminal_mode();
    ASSERT_TRUE(responder.wait_for_output("on port 4040...")) << responder.output();
    responder.type("k\r");   // a line for the foreground job, not a key for us
    udp_client client;
    for (std::uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(answered(client, make_datagram("Bgd", i, 97)));
    ASSERT_TRUE(responder.wait_for_output("Bgd - 2"));
    EXPECT_TRUE(responder.running());
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), before));
    EXPECT_EQ(responder.pending_input(), 2) << "the line belongs to the foreground job";
}

} // namespace
