// The console keyboard: the responder's controlling terminal, never its
// standard input. Every case runs the real program on a pseudo-terminal of
// its own, with standard input from /dev/null.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>

namespace {

bool is_run_mode(const termios& t, const termios& before)
{
    return (t.c_lflag & (ICANON | ECHO)) == 0 && (t.c_iflag & ICRNL) == 0 && (t.c_lflag & ISIG) != 0 &&
           t.c_oflag == before.c_oflag && t.c_cc[VMIN] == 1;
}

// Waits until the terminal's mode is one that wanted accepts.
template <class Wanted>
bool wait_for_mode(responder_process& responder, Wanted wanted)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!wanted(responder.terminal_mode())) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Waits until the program has put the terminal in its run mode.
bool wait_for_run_mode(responder_process& responder, const termios& before)
{
    return wait_for_mode(responder, [&](const termios& t) { return is_run_mode(t, before); });
}

// Blocked writing to standard output.
bool wait_writing_output(int pid)
{
    return wait_in_call(pid, {std::to_string(SYS_write) + " 0x1"});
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
    // Keys, not flow control: Ctrl+S would stop the output, and every answer.
    {"Ctrl+S", "\x13", 19},
    {"Ctrl+Q", "\x11", 17},
    {"cursor up", "\x1b[A", 0},
    {"F1", "\x1bOP", 0},
    {"F5", "\x1b[15~", 0},
    {"Linux console F1", "\x1b[[A", 0},
    {"UTF-8 e acute", "\xc3\xa9", 0xe9},
    {"UTF-8 euro sign", "\xe2\x82\xac", 0x20ac & 0xff},
    // 255, as a failure with no keyboard gives: y diaeresis, and U+01FF.
    {"UTF-8 y diaeresis", "\xc3\xbf", 255},
    {"UTF-8 o stroke acute", "\xc7\xbf", 0x1ff & 0xff},
    // 0, as a cursor key gives: a character whose code ends in the byte 0.
    {"UTF-8 A macron", "\xc4\x80", 0x100 & 0xff},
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

// After a failure the final read is raw: Ctrl+C and Ctrl+Z are keys, not an
// interrupt and a stop, and a lone Esc is told from an escape sequence.
const key_press_case final_key_cases[] = {
    {"Ctrl_C_is_3", "\x03", 3},
    {"Ctrl_Z_is_26", "\x1a", 26},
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
    // The line goes out just before the terminal takes the final read's
    // mode: Ctrl+C typed in between is still a signal, and no one types
    // that fast.
    ASSERT_TRUE(wait_for_mode(responder, [](const termios& t) { return (t.c_lflag & ISIG) == 0; }))
        << "never in the final read's mode";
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

// A key typed on a terminal of one byte per character (IUTF8 off, as a
// Latin-1 terminal): each byte from 0x80 up is a key, and what follows it
// stays for the shell.
struct one_byte_case {
    const char* name;
    const char* keys;
    int status;
    int left;   // bytes left in the terminal's input
};

const one_byte_case one_byte_cases[] = {
    {"e acute then a command", "\xe9ls\r", 0xe9, 3},
    {"Alt+e acute then a letter", "\x1b\xe9x", 27, 1},
};

class OneByteTerminal : public ::testing::TestWithParam<one_byte_case> {};

TEST_P(OneByteTerminal, EachHighByteIsAKeyOfItsOwn)
{
    responder_process responder({.one_byte_characters = true});
    ASSERT_TRUE(responder.wait_ready());
    ASSERT_TRUE(wait_for_run_mode(responder, responder.initial_terminal_mode()));
    ASSERT_TRUE(wait_for_datagram_wait(responder.pid()));
    ASSERT_TRUE(responder.press(GetParam().keys));
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Lat", 1, 97)));
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), GetParam().status);
    EXPECT_EQ(responder.pending_input(), GetParam().left);
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), responder.initial_terminal_mode()));
}

INSTANTIATE_TEST_SUITE_P(Keys, OneByteTerminal, ::testing::ValuesIn(one_byte_cases), case_name{});

// The keyboard's signals are not to be had as usual: the parent left them
// blocked, or the terminal refuses to raise SIGIO. Stopped by SIGSTOP (no
// handler runs) and continued once the shell has put its own mode back, the
// program sets its run mode again; and a key still ends the run after the
// next datagram.
struct key_signal_case {
    const char* name;
    launch_options options;
};

const key_signal_case key_signal_cases[] = {
    {"SIGIO blocked by the parent", {.blocked_signal = SIGIO}},
    {"SIGCONT blocked by the parent", {.blocked_signal = SIGCONT}},
    {"O_ASYNC refused", {.fault_shim = true, .no_async_input = true}},
};

class KeySignal : public ::testing::TestWithParam<key_signal_case> {};

TEST_P(KeySignal, TheKeyboardStillWorks)
{
    responder_process responder(GetParam().options);
    ASSERT_TRUE(responder.wait_ready()) << responder.error_output();
    ASSERT_TRUE(wait_for_run_mode(responder, responder.initial_terminal_mode()));
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Sig", 1, 97)));
    responder.signal(SIGSTOP);
    ASSERT_TRUE(responder.wait_stopped());
    responder.set_terminal_mode(responder.initial_terminal_mode());
    responder.signal(SIGCONT);
    ASSERT_TRUE(wait_for_run_mode(responder, responder.initial_terminal_mode()));
    // Pressed while it waits for the next datagram, not while it is still
    // answering this one (then the key would end the run at once).
    ASSERT_TRUE(wait_for_datagram_wait(responder.pid()));
    ASSERT_TRUE(responder.press("q"));
    ASSERT_TRUE(answered(client, make_datagram("Sig", 2, 97)));
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "the key was never seen";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'q');
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Sig - 1\nSig - 2\n");
}

INSTANTIATE_TEST_SUITE_P(Inherited, KeySignal, ::testing::ValuesIn(key_signal_cases), case_name{});

// A signal whose default action ends the program, left blocked by the
// parent, ends it all the same: by that signal, with the terminal back.
const signal_case blocked_cases[] = {
    {"Ctrl_C", SIGINT, "\x03"},
    {"SIGTERM", SIGTERM, ""},
};

class BlockedByTheParent : public ::testing::TestWithParam<signal_case> {};

TEST_P(BlockedByTheParent, StillEndsTheRun)
{
    const auto& c = GetParam();
    responder_process responder({.blocked_signal = c.sig});
    ASSERT_TRUE(responder.wait_ready()) << responder.error_output();
    ASSERT_TRUE(wait_for_run_mode(responder, responder.initial_terminal_mode()));
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Blk", 1, 97)));
    if (*c.keys != '\0')
        responder.type(c.keys);
    else
        responder.signal(c.sig);
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "the signal stayed blocked";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), c.sig);
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), responder.initial_terminal_mode()));
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Blk - 1\n");
}

INSTANTIATE_TEST_SUITE_P(Inherited, BlockedByTheParent, ::testing::ValuesIn(blocked_cases), case_name{});

// Another program sharing the terminal (a pager in the same pipeline,
// `watch`) sets a mode of its own while the program runs. However the run
// ends, that mode is left as it is: putting back the mode found at start
// would break the other program, and the shell after it.
struct shared_end_case {
    const char* name;
    const char* keys;   // typed to end the run
    int sig;            // or sent, when no keys
    bool dies;          // by a signal, or the key ends the run
    int status;         // the exit status, or the signal it dies by
};

const shared_end_case shared_end_cases[] = {
    {"Ctrl_C", "\x03", 0, true, SIGINT},
    {"SIGTERM", "", SIGTERM, true, SIGTERM},
    {"key", "k", 0, false, 'k'},
};

class SharedTerminal : public ::testing::TestWithParam<shared_end_case> {};

TEST_P(SharedTerminal, AModeSetByAnotherProgramIsLeftAlone)
{
    const auto& c = GetParam();
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    termios before = responder.initial_terminal_mode();
    ASSERT_TRUE(wait_for_run_mode(responder, before));
    // What a pager sets: one key at a time, no echo, Enter as a line end.
    termios foreign = before;
    foreign.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    foreign.c_cc[VMIN] = 1;
    foreign.c_cc[VTIME] = 0;
    responder.set_terminal_mode(foreign);
    foreign = responder.terminal_mode();
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Shr", 1, 97)));
    if (!c.dies) {
        ASSERT_TRUE(wait_for_datagram_wait(responder.pid()));   // not at once
        ASSERT_TRUE(responder.press(c.keys));
    } else if (*c.keys != '\0') {
        responder.type(c.keys);
    } else {
        responder.signal(c.sig);
    }
    if (!c.dies) {
        ASSERT_TRUE(answered(client, make_datagram("Shr", 2, 97)));
    }
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    if (!c.dies) {
        ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), c.status);
        EXPECT_EQ(responder.pending_input(), 0);
    } else {
        ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
        EXPECT_EQ(WTERMSIG(*status), c.status);
    }
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), foreign))
        << "the other program's mode was overwritten";
}

INSTANTIATE_TEST_SUITE_P(Ends, SharedTerminal, ::testing::ValuesIn(shared_end_cases), case_name{});

// A batch of datagrams in hand, and the program held up in the middle of it:
// its standard output is the terminal, whose output queue is full, so it
// waits in the write of the first datagram's line. Meanwhile the terminal
// changes hands and a key is typed; then the output is read. The key test
// runs after every datagram, however the loop came there (it never went
// idle), and it must see what happened meanwhile.
enum class front { unchanged, other_job, our_job };

struct held_batch_case {
    const char* name;
    bool background;   // started as a background job
    front then;        // who is put in front while it is held up
    bool key_is_ours;  // the key ends the run after the datagram in hand
    bool no_async_input = false;   // the terminal is looked at by the clock
};

const held_batch_case held_batch_cases[] = {
    // Tested once per datagram, not once per batch.
    {"key", false, front::unchanged, true},
    {"key on a terminal that signals no input", false, front::unchanged, true, true},
    // Input typed to the job in front is never our key.
    {"key for another job put in front", false, front::other_job, false},
    // `fg` of a running job (no SIGCONT) is noticed under traffic.
    {"key after fg of a background job", true, front::our_job, true},
};

class HeldBatch : public ::testing::TestWithParam<held_batch_case> {};

TEST_P(HeldBatch, KeyTestSeesWhatChangedMidBatch)
{
    const auto& c = GetParam();
    responder_process responder(
        {.terminal = c.background ? launch_options::keyboard::background : launch_options::keyboard::controlling,
         .output = launch_options::sink::terminal,
         .fault_shim = c.no_async_input,
         .no_async_input = c.no_async_input});
    termios before = responder.initial_terminal_mode();
    ASSERT_TRUE(responder.wait_for_output("on port 4040...")) << responder.output();
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Fst", 0, 97)));
    ASSERT_TRUE(responder.wait_for_output("Fst - 0"));

    constexpr int batch = 20;
    responder.signal(SIGSTOP);
    ASSERT_TRUE(responder.wait_stopped());
    // Each datagram in the stopped program's receive queue before the next
    // is sent: on a busy machine the loopback may hand it over later.
    for (std::uint32_t i = 1; i <= batch; ++i) {
        long before = queued_bytes();
        client.send(make_datagram("Bat", i, 97));
        ASSERT_TRUE(wait_queued_beyond(before)) << "datagram " << i << " never reached the queue";
    }
    responder.stall_terminal_output();
    responder.signal(SIGCONT);
    ASSERT_TRUE(wait_writing_output(responder.pid()));

    if (c.then == front::other_job) {
        ASSERT_TRUE(responder.put_other_job_in_front());
    } else if (c.then == front::our_job) {
        ASSERT_TRUE(responder.put_job_in_front());
    }
    responder.type("q");
    // Past the time in which a background job looks for the foreground.
    std::this_thread::sleep_for(500ms);
    responder.output();   // the output flows again

    int replies = 0;
    // The first reply may take a while on a loaded machine; any after it
    // under a key of ours would come at once.
    while (client.receive(replies > 0 && c.key_is_ours ? 300ms : patience))
        if (++replies == batch)
            break;
    if (c.key_is_ours) {
        EXPECT_EQ(replies, 1) << "the run went on past the datagram in hand";
    } else {
        EXPECT_EQ(replies, batch);
        EXPECT_TRUE(responder.running());
        EXPECT_EQ(responder.pending_input(), 1) << "the other job's input was taken";
        ASSERT_TRUE(responder.put_job_in_front());
        // Its own again: the key typed ahead is now ours, once the program
        // has looked (by the clock, under traffic).
        auto deadline = std::chrono::steady_clock::now() + patience;
        for (std::uint32_t i = 100; responder.running() && std::chrono::steady_clock::now() < deadline; ++i) {
            client.send(make_datagram("Aft", i, 97));
            client.receive(200ms);
            responder.output();
        }
    }
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'q');
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), before));
}

INSTANTIATE_TEST_SUITE_P(Traffic, HeldBatch, ::testing::ValuesIn(held_batch_cases), case_name{});

TEST(KeyboardNohup, IgnoredHangupStaysIgnored)
{
    responder_process responder({.ignore_sighup = true});
    ASSERT_TRUE(responder.wait_ready());
    responder.signal(SIGHUP);
    udp_client client;
    EXPECT_TRUE(answered(client, make_datagram("Noh", 1, 97)));
    EXPECT_TRUE(responder.running());
}

// A background job (`External_Control_UDP &`) writing to the terminal: it
// is never stopped, never touches the terminal mode, and leaves typed keys
// to the foreground.
TEST(KeyboardBackground, ActsAsIfThereWereNoKeyboard)
{
    responder_process responder({.terminal = launch_options::keyboard::background,
                                 .output = launch_options::sink::terminal});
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

// The same with `stty tostop`: as any program's, the job's first line to
// the terminal stops it ("Stopped (tty output)"), before a byte of it shows,
// with the terminal's mode as it was; `bg` stops it again, and `fg` lets it
// write its line and serve.
TEST(KeyboardBackground, TostopStopsItAtItsFirstLine)
{
    responder_process responder({.terminal = launch_options::keyboard::background,
                                 .output = launch_options::sink::terminal,
                                 .tostop = true});
    termios before = responder.initial_terminal_mode();
    for (const char* route : {"started", "bg"}) {
        auto stopped = responder.wait_stopped();
        ASSERT_TRUE(stopped) << route << ": the job was not stopped: " << responder.output();
        ASSERT_TRUE(WIFSTOPPED(*stopped));
        EXPECT_EQ(WSTOPSIG(*stopped), SIGTTOU) << route;
        EXPECT_EQ(responder.output(), "") << route;
        EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), before)) << route;
        if (std::string_view(route) == "started")
            responder.signal(SIGCONT);   // what bg does
    }
    ASSERT_TRUE(responder.put_job_in_front());
    responder.signal(SIGCONT);   // what fg does
    ASSERT_TRUE(responder.wait_for_output("on port 4040...")) << responder.output();
    ASSERT_TRUE(wait_for_run_mode(responder, before));
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Fgd", 1, 97)));
    ASSERT_TRUE(responder.wait_for_output("Fgd - 1"));
    ASSERT_TRUE(wait_for_datagram_wait(responder.pid()));
    ASSERT_TRUE(responder.press("q"));
    ASSERT_TRUE(answered(client, make_datagram("Fgd", 2, 97)));
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'q');
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), before));
}

// Whether pid waits in a write to standard output right now.
bool writing_output_now(int pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    char text[64] = {};
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    return std::string_view(text, n).starts_with(std::to_string(SYS_write) + " 0x1 ");
}

// A background job writing to a terminal that nobody reads (a terminal
// emulator that hangs, or one scrolled back and holding its output): the
// terminal fills up, and the job waits in a write that has most likely taken
// part of its line. Then `stty tostop` and `kill %1`: from a fatal signal on
// the job no longer stops of its own accord, or finishing that line from the
// background would stop it ("Stopped (tty output)") instead of ending it.
TEST(KeyboardBackground, TostopThenKillEndsAJobWaitingOnAnUnreadTerminal)
{
    responder_process responder({.terminal = launch_options::keyboard::background,
                                 .output = launch_options::sink::terminal});
    ASSERT_TRUE(responder.wait_for_output("on port 4040...")) << responder.output();
    // Lines of 28 characters as the terminal shows them (each tag byte as
    // M-^[), one datagram at a time, until the job waits in its write: the
    // reply of a datagram goes once its line is out.
    udp_client client;
    bool full = false;
    for (std::uint32_t i = 0; !full; ++i) {
        client.send(make_datagram("\x9b\x9b\x9b", 0x80000000u + i, 97));
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!client.receive(0ms)) {
            full = writing_output_now(responder.pid());
            if (full)
                break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "no reply, and no write waiting";
            std::this_thread::sleep_for(1ms);
        }
    }

    termios tostop = responder.terminal_mode();
    tostop.c_lflag |= TOSTOP;
    responder.set_terminal_mode(tostop);
    responder.signal(SIGTERM);
    auto status = responder.wait_stopped();   // a stop, or its end
    ASSERT_TRUE(status) << "SIGTERM did not end the job";
    ASSERT_FALSE(WIFSTOPPED(*status)) << "SIGTERM left the job stopped by signal " << WSTOPSIG(*status);
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), tostop));
}

// A terminal left without ISIG (`stty -isig`, `stty raw`, or by a program
// that crashed in its own mode): the run mode turns it on all the same, so
// that Ctrl+C ends an idle run at once (the shell shows 130), and the mode
// found is what the terminal gets back.
struct found_mode_case {
    const char* name;
    void (*change)(termios&);
};

const found_mode_case found_mode_cases[] = {
    {"isig off", [](termios& t) { t.c_lflag &= ~static_cast<tcflag_t>(ISIG); }},
    {"raw", [](termios& t) { cfmakeraw(&t); }},
};

class FoundMode : public ::testing::TestWithParam<found_mode_case> {};

TEST_P(FoundMode, CtrlCEndsAnIdleRunAtOnce)
{
    responder_process responder({.found_mode = GetParam().change});
    termios before = responder.initial_terminal_mode();
    ASSERT_EQ(before.c_lflag & ISIG, 0u) << "the terminal was not set up as found";
    ASSERT_TRUE(responder.wait_ready());
    ASSERT_TRUE(wait_for_run_mode(responder, before)) << "ISIG was left off";
    ASSERT_TRUE(wait_for_datagram_wait(responder.pid()));
    responder.type("\x03");
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "Ctrl+C did not end the idle run";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGINT);
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), before));
    EXPECT_EQ(responder.output(), ready_line);
}

INSTANTIATE_TEST_SUITE_P(Terminals, FoundMode, ::testing::ValuesIn(found_mode_cases), case_name{});

} // namespace
