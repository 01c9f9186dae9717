// Faults from outside the program: the terminal going away, standard output
// that cannot take the lines, clients that vanish, the largest datagram, and
// a key pressed in the middle of a flood.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <random>
#include <sched.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using sink = launch_options::sink;

// A program that waits costs next to no CPU time; one that spins on a dead
// terminal or a full device burns it as fast as the clock runs.
void expect_no_spin(responder_process& responder)
{
    auto before = responder.cpu_time();
    std::this_thread::sleep_for(1s);
    auto used = responder.cpu_time() - before;
    EXPECT_LT(used, 100ms) << "used " << used.count() << " ms of CPU in a second of waiting";
}

// Without a ready line to wait for: the first answer shows the program is
// up. Probes sent before it bound are lost; late duplicates are drained.
bool wait_answering(udp_client& client)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        client.send(make_datagram("Prb", 0, 97));
        if (client.receive(100ms)) {
            while (client.receive(300ms)) {
            }
            return true;
        }
    }
    return false;
}

// ---- the terminal hangs up -------------------------------------------------

// Waiting for the final key, the program sees the hang-up twice: as the end
// of its keyboard input (no key: status 255) and as the SIGHUP the shell
// passes on to its jobs. Whichever comes first ends it.
enum class after_hang_up { dies_by_sighup, exits_255, sighup_or_255, keeps_serving };

struct hang_up_case {
    const char* name;
    bool after_failure;   // waiting for the key that acknowledges an error
    bool nohup;           // SIGHUP ignored, as under nohup
    after_hang_up outcome;
};

const hang_up_case hang_up_cases[] = {
    {"while_serving", false, false, after_hang_up::dies_by_sighup},
    {"while_serving_under_nohup", false, true, after_hang_up::keeps_serving},
    {"waiting_for_the_final_key", true, false, after_hang_up::sighup_or_255},
    {"waiting_for_the_final_key_under_nohup", true, true, after_hang_up::exits_255},
};

class TerminalHangsUp : public ::testing::TestWithParam<hang_up_case> {};

TEST_P(TerminalHangsUp, EndsOrServesOnWithoutSpinning)
{
    const auto& c = GetParam();
    std::optional<port_holder> holder;
    if (c.after_failure)
        holder.emplace();
    responder_process responder({.ignore_sighup = c.nohup});
    ASSERT_TRUE(responder.wait_for_output(c.after_failure ? "ERROR: bind failed with error 98\n"
                                                          : ready_line))
        << responder.output();
    responder.hang_up();

    if (c.outcome == after_hang_up::keeps_serving) {
        udp_client client;
        for (std::uint32_t i = 0; i < 3; ++i)
            ASSERT_TRUE(answered(client, make_datagram("Hup", i, 97)));
        expect_no_spin(responder);
        ASSERT_TRUE(answered(client, make_datagram("Hup", 3, 97)));
        EXPECT_TRUE(responder.running());
        responder.signal(SIGTERM);
    }
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "still running after the hang-up";
    switch (c.outcome) {
    case after_hang_up::dies_by_sighup:
        ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
        EXPECT_EQ(WTERMSIG(*status), SIGHUP);
        break;
    case after_hang_up::exits_255:
        ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
        EXPECT_EQ(WEXITSTATUS(*status), 255);
        break;
    case after_hang_up::sighup_or_255:
        EXPECT_TRUE((WIFSIGNALED(*status) && WTERMSIG(*status) == SIGHUP) ||
                    (WIFEXITED(*status) && WEXITSTATUS(*status) == 255))
            << "status " << *status;
        break;
    case after_hang_up::keeps_serving:
        ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
        EXPECT_EQ(WTERMSIG(*status), SIGTERM);
        EXPECT_EQ(responder.output(),
                  std::string(ready_line) + "Hup - 0\nHup - 1\nHup - 2\nHup - 3\n");
        break;
    }
    EXPECT_EQ(responder.error_output(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, TerminalHangsUp, ::testing::ValuesIn(hang_up_cases),
                         case_name{});

// ---- standard output that cannot take the lines ----------------------------

// `External_Control_UDP | head -1`: once head has gone, the next line ends
// the program by SIGPIPE, after the datagram in hand was answered, and the
// terminal is as it was before the run.
TEST(OutputReaderGone, DiesBySigpipeWithTheTerminalRestored)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    responder.close_output();
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Gon", 1, 97)));
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "still running with nobody to read its lines";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), SIGPIPE);
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), responder.initial_terminal_mode()));
    EXPECT_EQ(responder.error_output(), "");
}

// Standard output on a full device: the lines are lost, the service is not.
// It answers every datagram, does not spin on the failing writes, and the
// keyboard still ends the run.
TEST(OutputDeviceFull, KeepsAnsweringWithoutSpinning)
{
    responder_process responder({.output = sink::dev_full});
    udp_client client;
    ASSERT_TRUE(wait_answering(client)) << responder.error_output();
    for (std::uint32_t i = 0; i < 200; ++i)
        ASSERT_TRUE(answered(client, make_datagram("Ful", i, i * 37 % 2000))) << i;
    expect_no_spin(responder);
    ASSERT_TRUE(responder.press("k"));
    ASSERT_TRUE(answered(client, make_datagram("Ful", 200, 97)));
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'k');
    EXPECT_EQ(responder.error_output(), "");
}

// Standard output on a disk that fills up: a write cut short at the last free
// byte, then the next one refused. The lines that do not fit are lost; once
// space comes back, the line that was cut is finished first, so the file
// holds whole lines only and the next one starts a line of its own.
TEST(OutputDiskFills, NoLineIsCutOrRunIntoTheNext)
{
    // A small file system of the test's own, in a mount namespace of its own.
    if (unshare(CLONE_NEWNS) != 0 || mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace here (" << std::strerror(errno) << ")";
    char dir[] = "/tmp/responder-disk-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    if (mount("tmpfs", dir, "tmpfs", 0, "size=64k") != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here (" << std::strerror(errno) << ")";
    std::string pad = std::string(dir) + "/pad";
    {
        FILE* f = std::fopen(pad.c_str(), "wb");
        ASSERT_NE(f, nullptr);
        std::string bytes(8192, 'p');
        std::fwrite(bytes.data(), 1, bytes.size(), f);
        std::fclose(f);
    }
    {
        responder_process responder({.output = sink::file, .output_dir = dir});
        udp_client client;
        ASSERT_TRUE(wait_answering(client));
        // About 5,000 lines of 14 to 16 bytes: more than the disk holds.
        for (std::uint32_t i = 0; i < 5000; ++i)
            ASSERT_TRUE(answered(client, make_datagram("Ful", 1000000 + i * 7, 97))) << i;
        unlink(pad.c_str());
        ASSERT_TRUE(answered(client, make_datagram("Nxt", 7, 97)));
        ASSERT_TRUE(responder.wait_for_output("Nxt - 7\n")) << responder.output().substr(0, 200);
        std::string out = responder.output();
        ASSERT_FALSE(out.empty());
        EXPECT_EQ(out.back(), '\n');
        std::size_t start = 0;
        int lines = 0;
        while (start < out.size()) {
            std::size_t end = out.find('\n', start);
            std::string line = out.substr(start, end - start);
            std::string tag = line.substr(0, 3);
            bool whole = line == ready_line.substr(0, ready_line.size() - 1) ||
                         ((tag == "Prb" || tag == "Ful" || tag == "Nxt") && line.size() > 6 &&
                          line.compare(3, 3, " - ") == 0 &&
                          line.find_first_not_of("0123456789", 6) == std::string::npos);
            EXPECT_TRUE(whole) << "line " << lines << ": \"" << line << "\"";
            if (!whole)
                break;
            ++lines;
            start = end + 1;
        }
        EXPECT_LT(lines, 5002) << "the disk never filled up";
    }
    umount2(dir, MNT_DETACH);
    rmdir(dir);
}

// A limit on the size of the files the program writes (`ulimit -f`), with
// standard output to a file: met like a full disk. The lines that do not fit
// are lost, whole: a line that would cross the limit is not begun, so the
// file ends with a whole line, filled as far as whole lines go. The service
// answers on, SIGXFSZ at its default action or ignored when it starts (it
// is ignored for the run), and the keyboard still ends the run. A tag that
// holds a line end byte of its own is still one line, kept or lost whole.
struct size_limit_case {
    const char* name;
    long long limit;
    bool sigxfsz_ignored;
    bool appending;   // `>>`
    const char* tag = "Lim";
};

const size_limit_case size_limit_cases[] = {
    {"one_KiB", 1024, false, false},
    {"zero", 0, false, false},
    {"one_KiB_SIGXFSZ_ignored", 1024, true, false},
    {"one_KiB_appending", 1024, false, true},
    {"line_end_in_the_tag", 1000, false, false, "\nLm"},
    // Room for the ready line and ten lines to the byte: the tenth fits.
    {"ready_line_and_ten_lines", static_cast<long long>(ready_line.size()) + 10 * 14, false, false},
};

class FileSizeLimit : public ::testing::TestWithParam<size_limit_case> {};

TEST_P(FileSizeLimit, LinesThatDoNotFitAreLostWholeAndTheServiceGoesOn)
{
    const auto& c = GetParam();
    responder_process responder({.output = sink::file, .append_output = c.appending,
                                 .file_size_limit = c.limit, .ignore_sigxfsz = c.sigxfsz_ignored});
    udp_client client;
    // Where the ready line fits, it shows the program is up; otherwise the
    // first answer does (the probes' lines take room too).
    if (c.limit >= static_cast<long long>(ready_line.size())) {
        ASSERT_TRUE(responder.wait_ready()) << responder.error_output();
    } else {
        ASSERT_TRUE(wait_answering(client)) << responder.error_output();
    }
    // 300 lines of 14 bytes: four times what the limit lets in.
    for (std::uint32_t i = 0; i < 300; ++i)
        ASSERT_TRUE(answered(client, make_datagram(c.tag, 1000000 + i, 97))) << i;
    // SIGXFSZ from outside is ignored too.
    responder.signal(SIGXFSZ);
    ASSERT_TRUE(answered(client, make_datagram(c.tag, 1000300, 97)));
    // The key ends the run after the next datagram that comes once it is
    // there (or at once, before the loop goes back to its receive).
    responder.type("k");
    std::optional<int> status;
    for (std::uint32_t i = 301; i < 400 && !status; ++i) {
        client.send(make_datagram(c.tag, 1000000 + i, 97));
        status = responder.wait_exit(100ms);
    }
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'k');

    // Whole lines only, each of them in order: the ready line, the probes,
    // then the first requests.
    std::string out = responder.output();
    EXPECT_LE(static_cast<long long>(out.size()), c.limit);
    EXPECT_GT(static_cast<long long>(out.size()), c.limit - 14) << "room for another line was left";
    if (!out.empty()) {
        EXPECT_EQ(out.back(), '\n') << "a line was cut";
    }
    std::string ideal(ready_line);
    std::size_t at = ideal.size();
    if (out.compare(0, at, ideal) == 0) {
        while (out.compare(at, 8, "Prb - 0\n") == 0) {
            ideal += "Prb - 0\n";
            at += 8;
        }
    }
    for (std::uint32_t i = 0; ideal.size() < out.size(); ++i)
        ideal += summary_line(make_datagram(c.tag, 1000000 + i, 97));
    EXPECT_EQ(out, out.empty() ? "" : ideal) << "a line was cut";
    EXPECT_EQ(responder.error_output(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, FileSizeLimit, ::testing::ValuesIn(size_limit_cases), case_name{});

// A reader that has stopped reading (a pager not scrolling, a stuck
// consumer) with the pipe full: the program waits in its flush. Ctrl+C or
// SIGTERM then still ends it, by that signal, and the pipe holds whole lines
// only: those that could not be written are lost, none is cut.
struct stalled_case {
    const char* name;
    int sig;
    const char* keys;   // typed to raise it, or empty: sent with kill
};

const stalled_case stalled_cases[] = {
    {"Ctrl_C", SIGINT, "\x03"},
    {"SIGTERM", SIGTERM, ""},
};

class StalledReader : public ::testing::TestWithParam<stalled_case> {};

// Whether the process is blocked in a write system call now.
bool blocked_in_write(int pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    long number = -1;
    bool read_one = std::fscanf(f, "%ld", &number) == 1;
    std::fclose(f);
    return read_one && number == SYS_write;
}

TEST_P(StalledReader, FatalSignalEndsTheRunWithWholeLinesOnly)
{
    responder_process responder({.pipe_size = 4096});
    ASSERT_TRUE(responder.wait_ready());
    // More lines at once than the pipe holds: a burst queued while the
    // program is stopped is answered in one go, and its lines then go out
    // in one flush, which the pipe cannot take.
    cpu_pin sending_order;
    udp_client client;
    std::string expected(ready_line);
    constexpr int burst = 250;
    responder.signal(SIGSTOP);
    ASSERT_TRUE(responder.wait_stopped());
    for (int i = 0; i < burst; ++i) {
        bytes d = make_datagram("Stl", 0x80000000u + static_cast<std::uint32_t>(i), 97);
        client.send(d);
        expected += summary_line(d);   // 18 bytes each
    }
    responder.signal(SIGCONT);
    int replies = 0;
    // The first may be slow to come on a loaded machine; once the lines fill
    // the pipe, no more come.
    while (client.receive(replies == 0 ? patience : 1s))
        ++replies;
    ASSERT_GT(replies * 18, 4096) << "too few of the burst were queued";
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!blocked_in_write(responder.pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(blocked_in_write(responder.pid())) << replies << " replies";

    if (*GetParam().keys != '\0')
        responder.type(GetParam().keys);
    else
        responder.signal(GetParam().sig);
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "a stalled reader held up the signal";
    ASSERT_TRUE(WIFSIGNALED(*status)) << "status " << *status;
    EXPECT_EQ(WTERMSIG(*status), GetParam().sig);
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), responder.initial_terminal_mode()));
    const std::string& out = responder.output();
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(out.back(), '\n') << "a line was cut";
    EXPECT_EQ(expected.compare(0, out.size(), out), 0) << "not the lines of the datagrams in order";
    EXPECT_EQ(responder.error_output(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, StalledReader, ::testing::ValuesIn(stalled_cases), case_name{});

// A SIGCONT (a shell's `fg` or `bg`, a debugger or supervisor letting a
// stopped job go on) that lands while a write to that stalled reader is
// blocked: the write is interrupted with nothing written, and must be made
// again, not taken for a failure. Once the reader reads on, every line is
// there, in order.
TEST(BlockedWrite, ContinuedBySignalLosesNoLine)
{
    responder_process responder({.pipe_size = 4096});
    ASSERT_TRUE(responder.wait_ready());
    cpu_pin sending_order;
    udp_client client;
    constexpr int burst = 250;
    std::vector<std::string> lines;   // of every datagram sent, in order
    responder.signal(SIGSTOP);
    ASSERT_TRUE(responder.wait_stopped());
    for (int i = 0; i < burst; ++i) {
        bytes d = make_datagram("Cnt", 0x80000000u + static_cast<std::uint32_t>(i), 97);
        client.send(d);
        lines.push_back(summary_line(d));   // 18 bytes each
    }
    responder.signal(SIGCONT);
    int replies = 0;
    // The first may be slow to come on a loaded machine; once the lines fill
    // the pipe, no more come.
    while (client.receive(replies == 0 ? patience : 1s))
        ++replies;
    ASSERT_GT(replies * 18, 4096) << "too few of the burst were queued";
    // Sent from one CPU, those that found no room were the last ones.
    std::string expected(ready_line);
    for (int i = 0; i < replies; ++i)
        expected += lines[static_cast<std::size_t>(i)];
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!blocked_in_write(responder.pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    ASSERT_TRUE(blocked_in_write(responder.pid()));

    // Stopped there, then continued: the write is given up for the stop and
    // the continue handler runs before the write is made again, whenever
    // the reader reads. A SIGCONT alone could find the pipe already read.
    responder.signal(SIGSTOP);
    ASSERT_TRUE(responder.wait_stopped());
    responder.signal(SIGCONT);
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output().size() << " bytes of "
                                                     << expected.size();
    ASSERT_TRUE(answered(client, make_datagram("Cnt", 1, 97)));
    expected += "Cnt - 1\n";
    ASSERT_TRUE(responder.wait_for_output("Cnt - 1\n"));
    EXPECT_TRUE(responder.output() == expected)
        << responder.output().size() << " bytes of " << expected.size();
    EXPECT_TRUE(responder.running());
    EXPECT_EQ(responder.error_output(), "");
}

// Standard output shared with a program that set O_NONBLOCK on it: when the
// pipe is full, the program waits for the reader instead of dropping lines.
TEST(NonBlockingOutput, KeepsEveryLine)
{
    responder_process responder({.nonblocking_output = true, .pipe_size = 4096});
    ASSERT_TRUE(responder.wait_ready());
    // A reader that takes the lines in bursts, with pauses long enough for
    // the pipe to fill many times over.
    std::atomic<bool> done{false};
    std::string seen;
    std::thread reader([&] {
        while (!done) {
            std::this_thread::sleep_for(100ms);
            seen = responder.output();
        }
    });
    udp_client client;
    std::string expected(ready_line);
    bool all_answered = true;
    for (std::uint32_t i = 0; i < 3000 && all_answered; ++i) {
        bytes d = make_datagram("Nbk", i, 97);
        all_answered = answered(client, d);
        expected += summary_line(d);
    }
    done = true;
    reader.join();
    ASSERT_TRUE(all_answered);
    ASSERT_TRUE(responder.wait_for_output(summary_line(make_datagram("Nbk", 2999, 97))))
        << responder.output().size() << " bytes of " << expected.size();
    EXPECT_TRUE(responder.output() == expected)
        << responder.output().size() << " bytes of " << expected.size();
}

// Started with standard descriptors closed (`>&-`, `2>&-`, `<&-`): each is
// opened on /dev/null before anything else, so that neither the terminal nor
// the socket takes its number and the summary lines go nowhere unexpected.
struct closed_case {
    const char* name;
    bool in;
    bool out;
    bool err;
};

const closed_case closed_cases[] = {
    {"stdout", false, true, false},
    {"stderr", false, false, true},
    {"stdin stdout and stderr", true, true, true},
};

class ClosedDescriptors : public ::testing::TestWithParam<closed_case> {};

TEST_P(ClosedDescriptors, AreOpenedOnDevNull)
{
    const auto& c = GetParam();
    responder_process responder({.output = c.out ? sink::closed : sink::pipe,
                                 .close_stdin = c.in,
                                 .close_stderr = c.err});
    udp_client client;
    ASSERT_TRUE(wait_answering(client));
    const bool closed[] = {c.in, c.out, c.err};
    for (int fd = 0; fd <= 2; ++fd) {
        if (closed[fd]) {
            EXPECT_EQ(responder.descriptor_target(fd), "/dev/null") << "descriptor " << fd;
        }
    }
    // Idle since the probes: the key takes effect after the next datagram.
    ASSERT_TRUE(responder.press("k"));
    ASSERT_TRUE(answered(client, make_datagram("Cls", 1, 97)));
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'k');
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), responder.initial_terminal_mode()));
    // Nothing on the terminal: the keyboard's terminal is not standard output.
    pollfd shown{responder.master_fd(), POLLIN, 0};
    EXPECT_EQ(poll(&shown, 1, 0), 0) << "the terminal shows output";
    if (!c.out) {
        EXPECT_NE(responder.output().find("Cls - 1\n"), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(Faults, ClosedDescriptors, ::testing::ValuesIn(closed_cases), case_name{});

// ---- clients that vanish ---------------------------------------------------

// Clients that close their socket before the reply comes: each reply draws a
// "port unreachable" back to the responder, which must not fail its next
// receive. The responder is held stopped while they come and go, so every
// one of them is gone before it is answered.
TEST(VanishingClients, DoNotEndTheRun)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    cpu_pin sending_order;
    udp_client stayer;
    std::string expected(ready_line);

    responder.signal(SIGSTOP);
    ASSERT_TRUE(responder.wait_stopped());
    for (std::uint32_t i = 0; i < 40; ++i) {
        if (i == 20) {
            stayer.send(make_datagram("Sty", i, 97));
            expected += summary_line(make_datagram("Sty", i, 97));
        }
        udp_client gone;
        gone.send(make_datagram("Gon", i, 97));
        expected += summary_line(make_datagram("Gon", i, 97));
    }
    responder.signal(SIGCONT);

    auto reply = stayer.receive();
    ASSERT_TRUE(reply && *reply == expected_reply());
    ASSERT_TRUE(answered(stayer, make_datagram("Sty", 99, 97)));
    expected += summary_line(make_datagram("Sty", 99, 97));
    ASSERT_TRUE(responder.wait_for_output("Sty - 99\n")) << responder.output();
    EXPECT_EQ(responder.output(), expected);
    EXPECT_TRUE(responder.running());
    EXPECT_FALSE(stayer.receive(100ms)) << "one reply per request";
}

// ---- the program's own socket fails ----------------------------------------

// A failure of the program's own socket (not of a reply's destination) ends
// the run through the close sequence: the error line, the socket closed, and
// the key that acknowledges it is the exit status. The fault shim makes the
// call fail. A socket that cannot be made at all (too many open files) ends
// it the same way, before the ready line: nothing is bound.
struct own_failure_case {
    const char* name;
    const char* fault;
    const char* line;
    bool request_answered;   // a receive fails only after the request's reply
    int socket_error = 0;    // making the socket fails instead, at start
};

const own_failure_case own_failure_cases[] = {
    {"send_EBADF", "send 9", "ERROR: sendto failed with error 9\n", false},
    {"send_ENOTSOCK", "send 88", "ERROR: sendto failed with error 88\n", false},
    {"receive_EBADF", "recv 9", "ERROR: recvfrom failed with error 9\n", true},
    {"socket_EMFILE", "", "ERROR: socket failed with error 24\n", false, EMFILE},
};

// True when a socket of the test's own can take UDP port 4040.
bool port_is_free()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(responder_port);
    bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return free;
}

class OwnSocketFails : public ::testing::TestWithParam<own_failure_case> {};

TEST_P(OwnSocketFails, EndsTheRunThroughTheCloseSequence)
{
    const auto& c = GetParam();
    responder_process responder({.fault_shim = true, .socket_error = c.socket_error});
    udp_client client;
    std::string expected = c.line;
    if (c.socket_error == 0) {
        ASSERT_TRUE(responder.wait_ready()) << responder.output() << responder.error_output();
        ASSERT_TRUE(answered(client, make_datagram("Bfr", 1, 97)));
        client.send(fault_request("Flt", 2, c.fault));
        expected = std::string(ready_line) + "Bfr - 1\nFlt - 2\n" + c.line;
    }
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output() << responder.error_output();

    if (c.socket_error == 0) {
        EXPECT_EQ(client.receive(c.request_answered ? patience : 300ms).has_value(), c.request_answered);
    }
    EXPECT_TRUE(responder.running()) << "did not wait for the key";
    EXPECT_TRUE(port_is_free()) << "the socket is still open while the program waits for its key";
    client.send(make_datagram("Nxt", 3, 97));
    EXPECT_FALSE(client.receive(300ms)) << "answered after the failure";

    responder.type("x");
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), 'x');
    EXPECT_EQ(responder.output(), expected);
    EXPECT_EQ(responder.error_output(), "");
}

INSTANTIATE_TEST_SUITE_P(Faults, OwnSocketFails, ::testing::ValuesIn(own_failure_cases), case_name{});

// ---- the largest datagram --------------------------------------------------

// 65507 bytes, the most an IPv4 UDP datagram carries, fills nearly the whole
// receive buffer; shorter ones after it still read their fields from the
// cleared prefix, not from what the large one left.
TEST(LargestDatagram, IsAnsweredAndLeavesNothingBehind)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    const bytes sequence[] = {
        bytes(65507, 0xFF),
        make_datagram("Max", 0x01020304, 65507, 0xA5),
        {},
        make_datagram("M96", std::nullopt, 96, 0x00),
        make_datagram("Max", 0x80000000, 65507, 0x00),
    };
    std::string expected(ready_line);
    for (const auto& d : sequence) {
        ASSERT_TRUE(answered(client, d)) << d.size();
        expected += summary_line(d);
    }
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
    EXPECT_EQ(responder.output(), expected);
}

// ---- a key in a flood ------------------------------------------------------

const key_press_case flood_key_cases[] = {
    {"letter", "q", 'q'},
    {"Enter", "\r", 13},
    {"Esc", "\x1b", 27},
    {"cursor_up", "\x1b[A", 0},
    {"UTF_8_e_acute", "\xc3\xa9", 0xe9},
};

class KeyInAFlood : public ::testing::TestWithParam<key_press_case> {};

// One client keeps a window of datagrams in flight without pause; a key typed
// meanwhile ends the run after the datagram in hand, which is answered. So the
// lines are exactly those of the datagrams answered, in order, and the key is
// consumed whole.
TEST_P(KeyInAFlood, EndsTheRunAfterTheDatagramInHand)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());

    constexpr int window = 16;
    std::vector<std::string> lines;   // of every datagram sent, in order
    std::atomic<int> replies{0};
    std::atomic<int> wrong_replies{0};
    std::atomic<bool> stop{false};
    std::thread flood([&] {
        cpu_pin sending_order;
        udp_client client;
        std::mt19937 random(7);
        int in_flight = 0;
        while (!stop) {
            for (; in_flight < window; ++in_flight) {
                bytes d(random() % 1500);
                for (auto& b : d)
                    b = static_cast<std::uint8_t>(random());
                client.send(d);
                lines.push_back(summary_line(d));
            }
            if (auto reply = client.receive(50ms)) {
                --in_flight;
                ++replies;
                wrong_replies += *reply != expected_reply();
            }
        }
        while (client.receive(300ms))
            ++replies;
    });

    auto deadline = std::chrono::steady_clock::now() + patience;
    while (replies < 300 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    responder.type(GetParam().keys);
    auto status = responder.wait_exit();
    stop = true;
    flood.join();

    ASSERT_GE(replies, 300) << "the flood was not answered";
    EXPECT_EQ(wrong_replies, 0);
    ASSERT_TRUE(status) << "the key did not end the flood";
    ASSERT_TRUE(WIFEXITED(*status)) << "status " << *status;
    EXPECT_EQ(WEXITSTATUS(*status), GetParam().status);
    std::string expected(ready_line);
    for (int i = 0; i < replies; ++i)
        expected += lines[static_cast<std::size_t>(i)];
    EXPECT_TRUE(responder.output() == expected)
        << replies << " replies; output of " << responder.output().size() << " bytes, expected "
        << expected.size();
    EXPECT_EQ(responder.pending_input(), 0) << "part of the key left for the shell";
    EXPECT_TRUE(same_terminal_mode(responder.terminal_mode(), responder.initial_terminal_mode()));
}

INSTANTIATE_TEST_SUITE_P(Faults, KeyInAFlood, ::testing::ValuesIn(flood_key_cases),
                         case_name{});

} // namespace
