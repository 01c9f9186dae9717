/*
 * Runs the executable under test as a real program and lets tests watch it from outside. A
 * responder_process forks a mini shell, which forks the job; results come back over pipes, a
 * pseudo-terminal or a file, and the job's state changes over a status pipe. An interactive_shell
 * instead drives dash or bash on its own pseudo-terminal and finds the responder among that
 * shell's descendants in /proc. Clients and forged packets talk to the responder over UDP, and
 * expected_reply and summary_line say what must come back. Waits poll against a deadline and
 * report a timeout in their return value, while failed set-up calls throw through fail.
 */
#include "harness.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <net/if.h>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef RESPONDER_PATH
#error RESPONDER_PATH must name the executable under test
#endif
#ifndef FAULT_SHIM_PATH
#define FAULT_SHIM_PATH ""
#endif
#ifndef SECCOMP_REFUSE_PATH
#define SECCOMP_REFUSE_PATH ""
#endif

extern char** environ;

namespace {

// The message is built from errno as it stands, so nothing that could change errno may come
// between the failed call and this one. It throws, which suits the test process; the forked
// children leave through _exit instead, so that they never unwind into the test's own code.
[[noreturn]] void fail(const char* what)
{
    throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Bytes typed on the terminal and not yet read by anyone.
int terminal_input_queued(int slave)
{
    // Starts at 0, so that a terminal that cannot be asked counts as one with an empty queue.
    int n = 0;
    ioctl(slave, FIONREAD, &n);
    return n;
}

void type_on_terminal(int master, std::string_view keys)
{
    // Bytes written to the master pass through the line discipline as if typed: with ISIG set, a
    // Ctrl+C byte becomes a signal and never reaches the input queue. A short write counts as a
    // failure, so no caller goes on with half of its keys.
    if (write(master, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()))
        fail("type");
}

// Types keys and waits until the terminal has them in its input queue.
bool press_on_terminal(int master, int slave, std::string_view keys)
{
    // Taken before typing, so that keys already waiting are not mistaken for the new ones: with 2
    // bytes queued and 3 typed, the wait is for 5. This works only while nobody reads the
    // terminal; a reader keeps the queue below the target and the result is false after patience.
    int queued = terminal_input_queued(slave);
    type_on_terminal(master, keys);
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (terminal_input_queued(slave) < queued + static_cast<int>(keys.size())) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

void set_nonblocking(int fd)
{
    // O_NONBLOCK belongs to the open file description, which duplicates and forked children share.
    // Set on the write end of the output pipe before the fork, it therefore holds for the job's
    // standard output too. The other flags are read first and kept.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
}

// Port 0 asks the system to choose a free port when the address is bound, as udp_client does.
sockaddr_in loopback(std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// Its one object is built during static initialisation, before main. From then on a write to a
// pipe without a reader fails with EPIPE in the whole test process instead of killing it. An
// ignored signal stays ignored across execve, which is one reason for the children to call
// default_signals_for_exec.
struct ignore_sigpipe {
    ignore_sigpipe() { std::signal(SIGPIPE, SIG_IGN); }
} ignore_sigpipe_once;

} // namespace

// The 35 bytes of head are followed by 221 zeros. Tests compare the whole vector, so a reply of
// another length or with anything in its tail is as wrong as one with a wrong head.
bytes expected_reply()
{
    bytes reply(256, 0);
    const std::uint8_t head[] = {0x45, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x06, 0x32, 0x01, 0x03,
                                 0x03, 0x00, 0x05, 0x00, 0x00, 0x3A, 0x98, 0x03, 0x00, 0x01, 0x00, 0x19,
                                 0x00, 0xB4, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02};
    std::copy(std::begin(head), std::end(head), reply.begin());
    return reply;
}

// Terminal, output and environment are set up first, because the forked processes inherit them.
// The constructor returns once the job's pid is known, which may be before the responder has even
// been executed: a test must still wait for its ready line before it counts on the socket.
responder_process::responder_process(launch_options options) : options_(options)
{
    using keyboard = launch_options::keyboard;
    using sink = launch_options::sink;

    std::string slave_name;
    if (options_.terminal != keyboard::none) {
        master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
            fail("posix_openpt");
        slave_name = ptsname(master_);
        slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (slave_ < 0)
            fail("open slave");
        // Read from slave_, which must be open by now. The test keeps slave_ open for its whole
        // run, so the mode can still be read after the responder has ended, and reads on the
        // master do not fail for want of an open slave.
        termios t = terminal_mode();
        if (options_.tostop)
            t.c_lflag |= TOSTOP;
        // Runs after TOSTOP is set and before IUTF8 is decided, so the callback can change the
        // first, while any change it makes to the second is overridden by the lines below.
        if (options_.found_mode != nullptr)
            options_.found_mode(t);
        // A UTF-8 terminal, as terminal emulators set up their pseudo-
        // terminals; or one of one byte per character.
        if (options_.one_byte_characters)
            t.c_iflag &= ~static_cast<tcflag_t>(IUTF8);
        else
            t.c_iflag |= IUTF8;
        tcsetattr(slave_, TCSANOW, &t);
        // Read back instead of copied from t, so that later comparisons are with what the terminal
        // really took on.
        initial_mode_ = terminal_mode();
    }

    // Stays at -1 for the sinks that need no pipe, and the closing code further down skips
    // negative descriptors.
    int out_pipe[2] = {-1, -1};
    int err_pipe[2];
    if (pipe2(err_pipe, O_CLOEXEC) != 0)
        fail("pipe");
    err_read_ = err_pipe[0];
    if (options_.output == sink::pipe) {
        if (pipe2(out_pipe, O_CLOEXEC) != 0)
            fail("pipe");
        out_read_ = out_pipe[0];
        // A pipe has one buffer for both ends, so setting it on the read end is enough. The system
        // may round the size up, and a test should not count on the exact number.
        if (options_.pipe_size > 0 && fcntl(out_pipe[0], F_SETPIPE_SZ, options_.pipe_size) < 0)
            fail("F_SETPIPE_SZ");
        if (options_.nonblocking_output)
            set_nonblocking(out_pipe[1]);
    } else if (options_.output == sink::file) {
        std::string name = std::string(options_.output_dir) + "/responder-output-XXXXXX";
        // Creates the file now under a unique name; the job later opens it by that name without
        // O_CREAT, and the destructor removes it.
        int fd = mkstemp(name.data());
        if (fd < 0)
            fail("mkstemp");
        close(fd);
        out_path_ = name;
    } else if (options_.output == sink::terminal) {
        // The same descriptor now serves for typing and for reading output. Whoever closes
        // out_read_ must first compare it with master_, or the terminal would be closed twice or
        // too early.
        out_read_ = master_;
    }

    // A mini shell leads a session of its own whose controlling terminal (if
    // any) is the pseudo-terminal. It runs the responder as a job in a process
    // group of its own, in the foreground or the background, with standard
    // input never that terminal, and reports each change of the job's state
    // (stopped, continued, ended) on a pipe, as a shell sees it.
    // The environment of the job, made before the fork: the child may only
    // call what is safe after fork in a program with threads.
    std::vector<std::string> environment;
    // Variables about to be set anew are left out here, since execve passes duplicates on as they
    // are and a lookup by name would normally find the older one first.
    for (char** e = environ; *e != nullptr; ++e) {
        std::string_view entry(*e);
        if (options_.fault_shim && (entry.starts_with("LD_PRELOAD=") || entry.starts_with("ASAN_OPTIONS=")))
            continue;
        environment.emplace_back(entry);
    }
    if (options_.fault_shim) {
        if (std::string_view(FAULT_SHIM_PATH).empty())
            throw std::runtime_error("no fault shim in this build");
        environment.push_back(std::string("LD_PRELOAD=") + FAULT_SHIM_PATH);
        // Under AddressSanitizer its runtime must otherwise be the first
        // library loaded; the shim only wraps calls it intercepts too.
        const char* asan = std::getenv("ASAN_OPTIONS");
        // An existing value is kept and extended: a=1 becomes
        // ASAN_OPTIONS=a=1:verify_asan_link_order=0. When the variable is unset or empty no colon
        // is put in.
        environment.push_back(std::string("ASAN_OPTIONS=") + (asan ? asan : "") +
                              (asan && *asan ? ":" : "") + "verify_asan_link_order=0");
        if (options_.no_async_input)
            environment.push_back("FAULT_SHIM_NO_ASYNC_INPUT=1");
        if (options_.socket_error != 0)
            environment.push_back("FAULT_SHIM_SOCKET=" + std::to_string(options_.socket_error));
    }
    if (options_.refuse != nullptr) {
        // The sanitizers' runtime gives the fatal signals handlers of its own
        // at start, and stops there where sigaction is refused: under a
        // refusal it leaves them to the program.
        std::string own = "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
        // Searches the vector and not the test's own environment, because the shim branch above
        // may just have put in an entry of its own, and that one has to be extended instead of
        // duplicated.
        auto asan = std::find_if(environment.begin(), environment.end(),
                                 [](const std::string& e) { return e.starts_with("ASAN_OPTIONS="); });
        if (asan == environment.end())
            environment.push_back("ASAN_OPTIONS=" + own);
        else
            *asan += (asan->ends_with("=") ? "" : ":") + own;
    }
    // These pointers lead into the strings of environment, so that vector must not be changed
    // between here and the execve in the child.
    std::vector<char*> envp;
    for (auto& e : environment)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    // status_pipe carries one int for each change of the job's state, for as long as the job
    // lives; job_pipe carries the job's pid once. Both close on execve, so the responder holds
    // neither.
    int status_pipe[2];
    int job_pipe[2];
    if (pipe2(status_pipe, O_CLOEXEC) != 0 || pipe2(job_pipe, O_CLOEXEC) != 0)
        fail("pipe");
    shell_ = fork();
    if (shell_ < 0)
        fail("fork");
    if (shell_ == 0) {
        // A terminal can become controlling only for a session leader that has none yet, so the
        // new session must come before TIOCSCTTY.
        setsid();
        int tty = -1;
        if (options_.terminal != keyboard::none) {
            tty = open(slave_name.c_str(), O_RDWR);
            if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
                _exit(120);
        }
        // Holds the job back until the shell has put it in its process group, chosen the
        // foreground group and reported the pid. Without this gate the responder could touch the
        // terminal while still in the wrong group.
        int go[2];
        if (pipe(go) != 0)
            _exit(120);
        pid_t job = fork();
        if (job == 0) {
            setpgid(0, 0);
            char byte;
            // With its own copy of the write end closed, the job reads end of file if the shell
            // exits early, and leaves with 120 instead of waiting for ever.
            close(go[1]);
            if (read(go[0], &byte, 1) != 1)   // until the shell has set us up
                _exit(120);
            int in = open("/dev/null", O_RDONLY);
            // When the test itself runs with standard input closed, open hands out 0 directly;
            // closing it then would take away what was just opened.
            if (in != STDIN_FILENO) {
                dup2(in, STDIN_FILENO);
                close(in);
            }
            switch (options_.output) {
            case sink::pipe:
                dup2(out_pipe[1], STDOUT_FILENO);
                break;
            case sink::file:
                // With O_APPEND each write goes to the file's current end; without it, writes
                // follow the descriptor's own offset, even if the file has been cut short
                // meanwhile.
                dup2(open(out_path_.c_str(), O_WRONLY | O_TRUNC | (options_.append_output ? O_APPEND : 0)),
                     STDOUT_FILENO);
                break;
            case sink::terminal:
                dup2(tty, STDOUT_FILENO);
                break;
            case sink::dev_full:
                dup2(open("/dev/full", O_WRONLY), STDOUT_FILENO);
                break;
            case sink::closed:
                close(STDOUT_FILENO);
                break;
            }
            dup2(err_pipe[1], STDERR_FILENO);
            if (options_.close_stdin)
                close(STDIN_FILENO);
            if (options_.close_stderr)
                close(STDERR_FILENO);
            // Nothing else open: the program's own descriptors come first.
            if (tty > STDERR_FILENO)
                close(tty);
            close(go[0]);
            // Must precede the options below: ignored signals and the signal mask survive execve,
            // and resetting them afterwards would undo ignore_sighup, ignore_sigxfsz and
            // blocked_signal.
            default_signals_for_exec();
            if (options_.ignore_sighup)
                std::signal(SIGHUP, SIG_IGN);
            if (options_.ignore_sigxfsz)
                std::signal(SIGXFSZ, SIG_IGN);
            // Zero is a real limit, under which not one byte can be written to a file; only a
            // negative value means no limit. Soft and hard limit are the same, so an unprivileged
            // program cannot raise it again. A write beyond it brings SIGXFSZ, or EFBIG where that
            // signal is ignored.
            if (options_.file_size_limit >= 0) {
                rlim_t limit = static_cast<rlim_t>(options_.file_size_limit);
                rlimit file_size{limit, limit};
                setrlimit(RLIMIT_FSIZE, &file_size);
            }
            if (options_.blocked_signal != 0) {
                sigset_t mask;
                sigemptyset(&mask);
                sigaddset(&mask, options_.blocked_signal);
                sigprocmask(SIG_SETMASK, &mask, nullptr);
            }
            // A null argument ends the list right after the program's name, so the responder then
            // starts without arguments.
            char* argv[] = {const_cast<char*>(RESPONDER_PATH), const_cast<char*>(options_.argument),
                            nullptr};
            if (options_.refuse != nullptr) {
                char* launcher[] = {const_cast<char*>(SECCOMP_REFUSE_PATH), const_cast<char*>(options_.refuse),
                                    argv[0], argv[1], nullptr};
                execve(SECCOMP_REFUSE_PATH, launcher, envp.data());
            }
            execve(RESPONDER_PATH, argv, envp.data());
            // Reached only when execve has failed. The test sees it as the job's own exit status:
            // 121 for a program that could not be executed, 120 for a set-up step that failed
            // before.
            _exit(121);
        }
        // Done here as well as in the job, since either process may run first after the fork; the
        // group must exist before tcsetpgrp names it.
        setpgid(job, job);
        // The test's own ends stay with the test alone: when it closes them,
        // the job must see its reader gone or its terminal hung up.
        for (int fd : {master_, out_pipe[0]})
            if (fd >= 0)
                close(fd);
        // Once the job is in front, the shell belongs to a background group, and a tcsetpgrp from
        // there would stop it with SIGTTOU. Ignoring the signal lets the SIGUSR1 and SIGUSR2
        // handlers move the foreground at any time.
        std::signal(SIGTTOU, SIG_IGN);
        // With any other keyboard setting the foreground stays as it was, so a job on a terminal
        // starts in the background.
        if (options_.terminal == keyboard::controlling)
            tcsetpgrp(tty, job);
        // The go byte comes last: when the job starts to move, the foreground is settled and its
        // pid is already in the pipe to the test.
        if (write(job_pipe[1], &job, sizeof job) != sizeof job || write(go[1], "g", 1) != 1)
            _exit(120);
        // As a shell does: a hang-up or termination is passed on to the job.
        static pid_t job_group;
        static int job_tty;
        // The handlers are lambdas turned into plain function pointers and can capture nothing, so
        // they reach the job through these statics, which must be filled before the first
        // sigaction.
        job_group = job;
        job_tty = tty;
        struct sigaction pass_on{};
        pass_on.sa_handler = [](int sig) { kill(-job_group, sig); };
        sigaction(SIGHUP, &pass_on, nullptr);
        sigaction(SIGTERM, &pass_on, nullptr);
        // Asked by the test: SIGUSR1 puts the shell's own group in front,
        // SIGUSR2 the job's.
        struct sigaction front{};
        front.sa_handler = [](int sig) { tcsetpgrp(job_tty, sig == SIGUSR1 ? getpgrp() : job_group); };
        sigaction(SIGUSR1, &front, nullptr);
        sigaction(SIGUSR2, &front, nullptr);
        for (;;) {
            int status = 0;
            pid_t r = waitpid(job, &status, WUNTRACED | WCONTINUED);
            // The handlers are installed without SA_RESTART, so each passed-on or foreground
            // signal interrupts the wait. That is no change of the job's state, and the wait
            // begins again.
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0 || write(status_pipe[1], &status, sizeof status) != sizeof status)
                _exit(122);
            // Stops and continues keep the loop going; the job's end is the last report. The shell
            // then stays a zombie until the destructor of responder_process collects it.
            if (WIFEXITED(status) || WIFSIGNALED(status))
                _exit(0);
        }
    }
    // The test must give up its own write ends: if the shell fails during set-up, the read of the
    // pid then returns 0 and ends in fail, where it would otherwise block for ever.
    close(status_pipe[1]);
    close(job_pipe[1]);
    status_read_ = status_pipe[0];
    if (read(job_pipe[0], &pid_, sizeof pid_) != sizeof pid_)
        fail("start the job");
    close(job_pipe[0]);
    if (out_pipe[1] >= 0)
        close(out_pipe[1]);
    close(err_pipe[1]);
    // drain and error_output read until nothing is left, so their descriptors must refuse to block
    // when empty.
    if (out_read_ >= 0)
        set_nonblocking(out_read_);
    set_nonblocking(err_read_);
}

namespace {

// True once pid has exited (a zombie has closed its files) or is gone.
bool exited(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE* f = std::fopen(path, "r");
    if (f == nullptr)
        return true;
    char line[512] = {};
    std::size_t n = std::fread(line, 1, sizeof line - 1, f);
    std::fclose(f);
    // The command name stands in parentheses and may hold parentheses itself, so the last one is
    // looked for. In "12 (a) b) Z 1" the state letter is then two characters after it, at
    // paren[2]. An empty read means that the process vanished between open and read.
    const char* paren = std::strrchr(line, ')');
    return n == 0 || paren == nullptr || paren[1] == '\0' || paren[2] == 'Z' || paren[2] == 'X';
}

} // namespace

responder_process::~responder_process()
{
    // Once status_ is set, the shell has collected the job and the system may give its pid to
    // another process, so neither the kill nor the wait may use it any more.
    if (!status_) {
        kill(pid_, SIGKILL);
        // The responder is the shell's child, not ours, and a kill only
        // starts its end: wait until it has let go of port 4040, or the
        // next test may find the port still bound.
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!exited(pid_) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
    }
    kill(shell_, SIGKILL);
    int status;
    waitpid(shell_, &status, 0);
    for (int fd : {slave_, err_read_, status_read_})
        if (fd >= 0)
            close(fd);
    // For output to the terminal out_read_ is master_ itself, which is closed once, just below.
    if (out_read_ >= 0 && out_read_ != master_)
        close(out_read_);
    if (master_ >= 0)
        close(master_);
    if (!out_path_.empty())
        unlink(out_path_.c_str());
}

void responder_process::drain()
{
    // A file is read afresh from its start on each call and replaces output_, so a file that was
    // cut short or overwritten shows as it is now. Pipe and terminal output can be read only once,
    // so there each piece is appended.
    if (!out_path_.empty()) {
        FILE* f = std::fopen(out_path_.c_str(), "rb");
        if (f == nullptr)
            return;
        std::string all;
        char chunk[65536];
        size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            all.append(chunk, n);
        std::fclose(f);
        output_ = all;
        return;
    }
    if (out_read_ < 0)
        return;
    char chunk[65536];
    for (;;) {
        ssize_t n = read(out_read_, chunk, sizeof chunk);
        // Covers three ends alike: nothing to read at the moment, no writer left, and an error.
        // What has been collected so far stays in output_ in each case.
        if (n <= 0)
            break;
        output_.append(chunk, static_cast<size_t>(n));
    }
}

// The reference is to the member that later calls go on filling; a test that compares two moments
// has to copy the string first.
const std::string& responder_process::output()
{
    drain();
    return output_;
}

// Searches all output since the start, not only what is new, so a text that has already appeared
// matches at once. Tests therefore wait for text that cannot occur earlier, such as everything
// expected so far. Even with a limit of 0 the output is looked at once.
bool responder_process::wait_for_output(std::string_view text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        drain();
        if (output_.find(text) != std::string::npos)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
}

// Returns only what has arrived since the last call and keeps no copy, so text read here will not
// be returned again.
std::string responder_process::error_output()
{
    std::string all;
    char chunk[4096];
    ssize_t n;
    while ((n = read(err_read_, chunk, sizeof chunk)) > 0)
        all.append(chunk, static_cast<size_t>(n));
    return all;
}

const std::string& responder_process::terminal_output()
{
    // When standard output goes to the terminal, drain takes those bytes into output_, and reading
    // them here too would split them between two strings. After hang_up there is nothing to read,
    // and the text gathered before is returned.
    if (master_ >= 0 && out_read_ != master_) {
        char chunk[4096];
        pollfd p{master_, POLLIN, 0};
        // The master may be a blocking descriptor here, since only output descriptors are made
        // non-blocking, so each read needs a poll first that says data is there.
        while (poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0) {
            ssize_t n = read(master_, chunk, sizeof chunk);
            if (n <= 0)
                break;
            terminal_output_.append(chunk, static_cast<size_t>(n));
        }
    }
    return terminal_output_;
}

bool responder_process::wait_for_terminal(std::string_view text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (terminal_output().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

void responder_process::type(std::string_view keys)
{
    type_on_terminal(master_, keys);
}

bool responder_process::press(std::string_view keys)
{
    return press_on_terminal(master_, slave_, keys);
}

termios responder_process::terminal_mode() const
{
    termios t{};
    if (tcgetattr(slave_, &t) != 0)
        fail("tcgetattr");
    return t;
}

void responder_process::set_terminal_mode(const termios& mode)
{
    if (tcsetattr(slave_, TCSANOW, &mode) != 0)
        fail("tcsetattr");
}

void responder_process::stall_terminal_output()
{
    // A separate open of the slave gets flags of its own, so O_NONBLOCK does not spread to slave_
    // or to the job's descriptors, whose writes must still block on a full terminal.
    int fd = open(ptsname(master_), O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        fail("open the terminal");
    char fill[256];
    std::memset(fill, '.', sizeof fill);
    // The terminal moves what it holds on to the reading side's own buffer
    // a moment later, which makes room again: full is when a write is still
    // refused after a pause.
    for (int refused = 0; refused < 3;) {
        // Even a partial write shows that there was room and sets the count back to 0: refused,
        // refused, written means that three more refusals are needed, each 20 ms apart.
        if (write(fd, fill, sizeof fill) > 0) {
            refused = 0;
            continue;
        }
        if (errno != EAGAIN) {
            close(fd);
            fail("fill the terminal's output");
        }
        ++refused;
        std::this_thread::sleep_for(20ms);
    }
    close(fd);
}

namespace {

// Asks the mini shell to put group in front, and waits until it is there.
bool move_foreground(int master, int shell, int sig, int group)
{
    kill(shell, sig);
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        int now = -1;
        // The signal is handled in the shell at some later moment, so the group is asked for until
        // it has changed. Starting from -1 keeps a failed query from matching a real group.
        ioctl(master, TIOCGPGRP, &now);
        if (now == group)
            return true;
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
}

} // namespace

bool responder_process::put_other_job_in_front()
{
    // setsid made the shell the leader of its own group, so its pid is also that group's number;
    // setpgid did the same for the job and pid_.
    return move_foreground(master_, shell_, SIGUSR1, shell_);
}

bool responder_process::put_job_in_front()
{
    return move_foreground(master_, shell_, SIGUSR2, pid_);
}

int responder_process::pending_input() const
{
    return terminal_input_queued(slave_);
}

std::optional<int> responder_process::wait_status(std::chrono::milliseconds limit, bool stopped)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // The job's end is remembered, so later calls return it at once without reading the pipe,
        // and that includes wait_stopped. A caller waiting for a stop must therefore test the
        // result with WIFSTOPPED.
        if (status_)
            return status_;
        // Worked out anew in each round, so that reports that are passed over do not stretch the
        // limit. The value given to poll is kept at 0 or more, because a negative one would wait
        // without end.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{status_read_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::max<long>(0, left.count()))) <= 0)
            return std::nullopt;
        int status = 0;
        if (read(status_read_, &status, sizeof status) != sizeof status)
            return std::nullopt;
        // Each report is taken from the pipe as it is read. A stop seen while waiting for the exit
        // is dropped, and a continue is dropped in either case.
        if (WIFSTOPPED(status) && stopped)
            return status;
        if (WIFEXITED(status) || WIFSIGNALED(status)) {
            status_ = status;
            drain();
        }
    }
}

std::optional<int> responder_process::wait_exit(std::chrono::milliseconds limit)
{
    return wait_status(limit, false);
}

std::optional<int> responder_process::wait_stopped(std::chrono::milliseconds limit)
{
    return wait_status(limit, true);
}

// Looks without waiting, but still reads the reports that are there: a stop that arrives before
// this call is used up by it and a later wait_stopped will not see it. A stopped job counts as
// running.
bool responder_process::running()
{
    return !wait_status(0ms, false);
}

void responder_process::signal(int sig)
{
    kill(pid_, sig);
}

void responder_process::hang_up()
{
    // Output on the terminal can no longer be read once the master is closed. With out_read_ at
    // -1, drain returns at once and the destructor does not close the number again, which may by
    // then belong to another file.
    if (out_read_ == master_)
        out_read_ = -1;
    close(master_);
    master_ = -1;
}

void responder_process::close_output()
{
    // Closing the only reader of a pipe makes the job's next write fail with EPIPE or raise
    // SIGPIPE. With output to the terminal, the test merely stops reading and the terminal stays
    // open.
    if (out_read_ >= 0 && out_read_ != master_)
        close(out_read_);
    out_read_ = -1;
}

std::chrono::milliseconds responder_process::cpu_time() const
{
    // Fields 14 and 15 of /proc/PID/stat, in clock ticks; the command name
    // before them may hold spaces, so count from its closing parenthesis.
    std::string path = "/proc/" + std::to_string(pid_) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        fail("open /proc/PID/stat");
    char text[1024] = {};
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    text[n] = '\0';
    const char* p = std::strrchr(text, ')');
    unsigned long long user = 0;
    unsigned long long system = 0;
    // Starting two characters after the parenthesis, at field 3, the format skips eleven fields, 3
    // to 13, and reads fields 14 and 15.
    if (p == nullptr || std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user,
                                    &system) != 2)
        fail("parse /proc/PID/stat");
    // Multiplied before dividing, or whole fractions of a second would be lost: at 100 ticks a
    // second, 7 ticks give 70 ms. One tick is also the finest difference that can be seen.
    return std::chrono::milliseconds((user + system) * 1000 / static_cast<unsigned long long>(sysconf(_SC_CLK_TCK)));
}

long responder_process::peak_memory_kib() const
{
    std::string path = "/proc/" + std::to_string(pid_) + "/status";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        fail("open /proc/PID/status");
    char line[256];
    // Remains -1 when there is no VmHWM line, as for a process that has ended but is not yet
    // collected.
    long kib = -1;
    while (std::fgets(line, sizeof line, f) != nullptr)
        if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1)
            break;
    std::fclose(f);
    return kib;
}

std::string responder_process::descriptor_target(int fd) const
{
    std::string path = "/proc/" + std::to_string(pid_) + "/fd/" + std::to_string(fd);
    char target[4096];
    // readlink writes no terminating NUL, so the length must come from n. Sockets and pipes show
    // as names such as socket:[123], files as their path. A process that is gone gives the same
    // answer as a descriptor that is not open.
    ssize_t n = readlink(path.c_str(), target, sizeof target);
    return n < 0 ? std::string("(not open)") : std::string(target, static_cast<size_t>(n));
}

udp_client::udp_client()
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0)
        fail("socket");
    sockaddr_in a = loopback(0);
    // Bound at once instead of at the first send, so that port() is known and differs between
    // clients that exist together.
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail("bind");
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int size = 4 << 20;
    // Asks for 4 MiB each way. The system may grant less without an error, so bursts from a test
    // must not count on the full size.
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
}

udp_client::~udp_client()
{
    close(fd_);
}

void udp_client::send(const bytes& datagram)
{
    sockaddr_in to = loopback(responder_port);
    // The socket is never connected, so a datagram sent earlier to a closed port does not make
    // this call fail with ECONNREFUSED; a missing responder shows only as a missing reply.
    if (sendto(fd_, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
        static_cast<ssize_t>(datagram.size()))
        fail("sendto");
}

std::optional<bytes> udp_client::receive(std::chrono::milliseconds limit)
{
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) <= 0)
        return std::nullopt;
    bytes buffer(65536);
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buffer.data(), buffer.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
    // A datagram from any other port is used up and reported as no reply, without waiting out the
    // rest of the limit. An empty datagram from the responder is a reply: an optional that holds
    // zero bytes.
    if (n < 0 || ntohs(from.sin_port) != responder_port)
        return std::nullopt;
    buffer.resize(static_cast<size_t>(n));
    return buffer;
}

port_holder::port_holder()
{
    fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    // The address left at zero is INADDR_ANY, so the port is taken on every local address and
    // another ordinary bind to it fails.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(responder_port);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
        fail("hold port 4040");
}

port_holder::~port_holder()
{
    close(fd_);
}

bytes make_datagram(std::string_view tag, std::optional<std::uint32_t> number, std::size_t size,
                    std::uint8_t fill)
{
    bytes d(size, fill);
    for (std::size_t i = 0; i < tag.size() && i < size; ++i)
        d[i] = static_cast<std::uint8_t>(tag[i]);
    // The number goes in with its high byte first, at offsets 93 to 96: 256 in 97 bytes gives 0,
    // 0, 1, 0. A shorter datagram gets only the bytes that fit, and without a number these places
    // keep fill.
    if (number)
        for (std::size_t i = 0; i < 4 && 93 + i < size; ++i)
            d[93 + i] = static_cast<std::uint8_t>(*number >> (24 - 8 * i));
    return d;
}

std::string summary_line(const bytes& datagram)
{
    // Bytes past the end read as 0, so short and empty datagrams have a line as well.
    auto at = [&](std::size_t i) -> std::uint8_t { return i < datagram.size() ? datagram[i] : 0; };
    std::string line;
    for (std::size_t i = 0; i < 3; ++i)
        line += static_cast<char>(at(i));
    // Each byte is widened before it is shifted, so the top one cannot overflow a signed int. A
    // datagram of 95 bytes that ends in 1, 2 gives 0x01020000, which is 16908288.
    std::uint32_t n = std::uint32_t{at(93)} << 24 | std::uint32_t{at(94)} << 16 |
                      std::uint32_t{at(95)} << 8 | at(96);
    // Shown as a signed number: 0xFFFFFFFF prints as -1 and 0x80000000 as -2147483648.
    line += " - " + std::to_string(static_cast<std::int32_t>(n)) + "\n";
    return line;
}

bool answered(udp_client& client, const bytes& datagram)
{
    client.send(datagram);
    // Takes the next datagram waiting on the client, whichever request it belongs to. A client
    // with a reply still outstanding would pass on the strength of the old one, so each earlier
    // reply must have been received first.
    auto reply = client.receive();
    return reply && *reply == expected_reply();
}

cpu_pin::cpu_pin()
{
    // The 0 means the calling thread only. Loopback packets are queued on the CPU that sends them,
    // so a sender that moved between CPUs could have one datagram overtake another; held on one
    // CPU, they arrive in the order of the calls.
    sched_getaffinity(0, sizeof saved_, &saved_);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(sched_getcpu(), &one);
    sched_setaffinity(0, sizeof one, &one);
}

cpu_pin::~cpu_pin()
{
    sched_setaffinity(0, sizeof saved_, &saved_);
}

bool send_forged(std::uint32_t source, std::uint16_t source_port, const bytes& payload,
                 std::uint32_t destination)
{
    // IPPROTO_RAW means that the caller supplies the IP header, which is what allows any source
    // address. Without the privilege for raw sockets the result is false with errno set, and tests
    // skip on it.
    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
    if (raw < 0)
        return false;
    bytes packet(28, 0);
    // Lengths count the headers, 20 bytes for IP and 8 for UDP: a payload of 97 bytes gives 125
    // here and 105 in the UDP header. The largest payload that fits is 65507, which makes 65535.
    std::uint16_t total = htons(static_cast<std::uint16_t>(28 + payload.size()));
    std::uint16_t udp_length = htons(static_cast<std::uint16_t>(8 + payload.size()));
    std::uint32_t from = htonl(source);
    std::uint32_t to = htonl(destination);
    std::uint16_t from_port = htons(source_port);
    std::uint16_t to_port = htons(responder_port);
    packet[0] = 0x45;   // IPv4, 20-byte header; the kernel fills in the checksum
    std::memcpy(&packet[2], &total, 2);
    packet[8] = 64;     // TTL
    packet[9] = IPPROTO_UDP;
    std::memcpy(&packet[12], &from, 4);
    std::memcpy(&packet[16], &to, 4);
    std::memcpy(&packet[20], &from_port, 2);
    std::memcpy(&packet[22], &to_port, 2);
    std::memcpy(&packet[24], &udp_length, 2);   // UDP checksum 0: none
    packet.insert(packet.end(), payload.begin(), payload.end());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = to;
    bool sent = sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&address),
                       sizeof address) == static_cast<ssize_t>(packet.size());
    close(raw);
    return sent;
}

int loopback_udp_socket(std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        // Kept across the close, since callers print errno as the reason why the port could not be
        // bound.
        int error = errno;
        close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

bool own_network()
{
    // Moves the calling thread for the rest of its life; there is no way back here. Only sockets
    // and processes made afterwards belong to the new network, so a test calls this before it
    // starts the responder or a client.
    if (unshare(CLONE_NEWNET) != 0)
        return false;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq lo{};
    // The loopback interface of a new namespace is down, and nothing could reach 127.0.0.1. Its
    // flags are read first, so that only IFF_UP is added to them.
    std::strncpy(lo.ifr_name, "lo", IFNAMSIZ - 1);
    bool up = ioctl(fd, SIOCGIFFLAGS, &lo) == 0;
    lo.ifr_flags = static_cast<short>(lo.ifr_flags | IFF_UP);
    up = up && ioctl(fd, SIOCSIFFLAGS, &lo) == 0;
    close(fd);
    return up;
}

bytes fault_request(std::string_view tag, std::uint32_t number, std::string_view fault)
{
    bytes d = make_datagram(tag, number, 97);
    std::string request = "FAULT " + std::string(fault);
    // The command begins at offset 97, just behind the bytes that summary_line looks at, so the
    // expected line depends on the tag and number alone.
    d.insert(d.end(), request.begin(), request.end());
    return d;
}

// Works on a copy, and the caller's datagram stays as it was. Offset and values together must lie
// within d, as in the case of 95 bytes, where two values fill offsets 93 and 94, the last two.
bytes with(bytes d, std::size_t offset, std::initializer_list<std::uint8_t> values)
{
    for (auto v : values)
        d[offset++] = v;
    return d;
}

std::vector<summary_case> summary_cases()
{
    using namespace std::string_literals;
    // The order is part of the test when one responder gets them in turn: 10 bytes after 300
    // filled with 0xEE show whether old bytes are still read as the number. Lines with a NUL in
    // them need the s suffix, because a plain literal would end at the first NUL.
    return {
        {"empty", {}, "\0\0\0 - 0\n"s},
        {"tag and 256", with(make_datagram("ABC", std::nullopt, 97, 0), 93, {0, 0, 1, 0}), "ABC - 256\n"},
        {"all ones is -1", make_datagram("xyz", 0xFFFFFFFF, 97), "xyz - -1\n"},
        {"top bit is negative", make_datagram("Neg", 0x80000000, 120), "Neg - -2147483648\n"},
        {"largest positive", make_datagram("Pos", 0x7FFFFFFF, 97), "Pos - 2147483647\n"},
        {"95 bytes: low bytes read as 0", with(make_datagram("Q95", std::nullopt, 95, 0), 93, {1, 2}),
         "Q95 - 16908288\n"},
        {"300 bytes", make_datagram("Big", 0x01020304, 300, 0xEE), "Big - 16909060\n"},
        {"10 bytes after 300: cleared prefix", make_datagram("Sml", std::nullopt, 10, 0xEE), "Sml - 0\n"},
        {"one byte", {'Z'}, "Z\0\0 - 0\n"s},
        {"NUL and control bytes in the tag", {0x00, 0x07, 0x0A}, "\0\a\n - 0\n"s},
        // No text translation on the way out: CR and LF stay as they are.
        {"CR and LF in the tag", {0x0D, 0x0A, 0x0D}, "\r\n\r - 0\n"s},
        {"high bytes in the tag", make_datagram("\xFF\x80\xC3", 5, 200), "\xFF\x80\xC3 - 5\n"},
        {"longer than 97 reads as its first 97", make_datagram("Lng", 42, 1000), "Lng - 42\n"},
        {"largest UDP datagram", make_datagram("Max", 65507, 65507), "Max - 65507\n"},
        {"short after the largest", make_datagram("Aft", std::nullopt, 50, 0x11), "Aft - 0\n"},
    };
}

void expect_two_clients_answered(responder_process& responder)
{
    udp_client first;
    udp_client second;
    ASSERT_NE(first.port(), second.port());
    first.send(make_datagram("One", 1, 100));
    second.send(make_datagram("Two", 2, 100));
    first.send(make_datagram("One", 3, 100));
    auto r1 = first.receive();
    auto r2 = second.receive();
    auto r3 = first.receive();
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(*r1, expected_reply());
    EXPECT_EQ(*r2, expected_reply());
    EXPECT_EQ(*r3, expected_reply());
    // The second client sent one request and has had its reply; anything further would be a reply
    // meant for the first client.
    EXPECT_FALSE(second.receive(100ms));
    std::string lines = "One - 1\nTwo - 2\nOne - 3\n";
    ASSERT_TRUE(responder.wait_for_output(lines));
    // Compares everything printed since the start, so the responder must be fresh. The order of
    // the lines is that of the three sends, not of the two clients.
    EXPECT_EQ(responder.output(), std::string(ready_line) + lines);
}

void expect_summary_lines(responder_process& responder)
{
    udp_client client;
    std::string expected(ready_line);
    for (const auto& c : summary_cases()) {
        ASSERT_TRUE(answered(client, c.datagram)) << c.name;
        expected += c.line;
        // Waits for the whole text so far, since waiting for one line could match an earlier one.
        // The comparison that follows then catches anything extra.
        ASSERT_TRUE(responder.wait_for_output(expected)) << c.name << "\n" << responder.output();
        EXPECT_EQ(responder.output(), expected) << c.name;
    }
}

long queued_bytes()
{
    std::ifstream table("/proc/net/udp");
    std::string line;
    while (std::getline(table, line)) {
        // "sl local_address rem_address st tx_queue:rx_queue ...", in hex
        unsigned local_port = 0;
        unsigned long tx = 0, rx = 0;
        // The port is in hex, so 4040 stands in the table as 0FC8. The heading has no such fields
        // and is passed over. The receive figure is the memory the queue holds, overhead included,
        // so it is larger than the payload and good only for comparison.
        if (std::sscanf(line.c_str(), "%*s %*x:%x %*s %*s %lx:%lx", &local_port, &tx, &rx) == 3 &&
            local_port == responder_port)
            return static_cast<long>(rx);
    }
    return -1;
}

bool wait_queued_beyond(long before)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    // The figure in before has to be taken before the datagram is sent; growth beyond it shows
    // that something new is waiting unread.
    while (queued_bytes() <= before) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

bool wait_in_call(int pid, std::initializer_list<std::string> calls)
{
    std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (std::chrono::steady_clock::now() < deadline) {
        char text[256] = {};
        if (FILE* f = std::fopen(path.c_str(), "r")) {
            std::size_t n = std::fread(text, 1, sizeof text - 1, f);
            std::fclose(f);
            // The file begins with the number of the call the process is blocked in, or with a
            // word when it is running. The space after the number keeps 23 from matching 230.
            for (const auto& call : calls)
                if (std::string_view(text, n).starts_with(call + " "))
                    return true;
        }
        std::this_thread::sleep_for(1ms);
    }
    return false;
}

bool wait_for_datagram_wait(int pid)
{
    auto call = [](long number) { return std::to_string(number); };
    // The numbers differ between architectures and so come from the system's headers. A match
    // shows that the process sits in one of these waits, not which descriptor it waits for.
    return wait_in_call(pid, {call(SYS_recvmmsg), call(SYS_recvfrom), call(SYS_recvmsg), call(SYS_poll),
                              call(SYS_ppoll), call(SYS_select), call(SYS_pselect6), call(SYS_epoll_wait),
                              call(SYS_epoll_pwait)});
}

bool same_terminal_mode(const termios& a, const termios& b)
{
    // Compared field by field, because the structure may have padding with arbitrary bytes in it.
    // Line speeds and the line discipline are left out of the comparison.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

namespace {

// Passed to the shell as PS1 and counted by prompts, so no typed command may contain it: its echo
// would count as a prompt.
constexpr std::string_view shell_prompt = "@prompt@ ";

const char* shell_path(shell_kind kind)
{
    return kind == shell_kind::dash ? "/bin/dash" : "/bin/bash";
}

} // namespace

bool shell_installed(shell_kind kind)
{
    return access(shell_path(kind), X_OK) == 0;
}

interactive_shell::interactive_shell(shell_kind kind)
{
    master_ = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master_ < 0 || grantpt(master_) != 0 || unlockpt(master_) != 0)
        fail("posix_openpt");
    std::string slave_name = ptsname(master_);
    slave_ = open(slave_name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0)
        fail("open slave");
    // Wide enough that no command line wraps or scrolls.
    winsize size{};
    size.ws_row = 50;
    size.ws_col = 1000;
    ioctl(master_, TIOCSWINSZ, &size);
    char name[] = "/tmp/responder-output-XXXXXX";
    int fd = mkstemp(name);
    if (fd < 0)
        fail("mkstemp");
    close(fd);
    out_path_ = name;

    pid_ = fork();
    if (pid_ < 0)
        fail("fork");
    if (pid_ == 0) {
        setsid();
        int tty = open(slave_name.c_str(), O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
            _exit(120);
        for (int fd = 0; fd <= 2; ++fd)
            dup2(tty, fd);
        if (tty > 2)
            close(tty);
        default_signals_for_exec();
        std::string path = std::string("PATH=") + (getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin");
        std::string ps1 = "PS1=" + std::string(shell_prompt);
        // The whole environment is given here, so that no start-up setting, key binding, history
        // file or language of the user changes what the screen shows.
        const char* env[] = {path.c_str(), ps1.c_str(), "TERM=dumb", "HOME=/tmp", "HISTFILE=/dev/null",
                             "INPUTRC=/dev/null", "LC_ALL=C", nullptr};
        if (kind == shell_kind::dash)
            execle(shell_path(kind), "dash", "-i", static_cast<char*>(nullptr), env);
        else
            execle(shell_path(kind), "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr), env);
        _exit(121);
    }
    // Must come before the wait for the prompt, whose drain reads until the terminal has no more
    // to give and would otherwise block there.
    set_nonblocking(master_);
    if (!wait_prompts(1))
        fail("the shell shows no prompt");
}

interactive_shell::~interactive_shell()
{
    // The shell's jobs go with its session: hang the terminal up, then make
    // sure of the shell itself. A responder left running (a failed test) is
    // waited for until it has let go of port 4040.
    int responder = responder_pid(0ms);
    // The responder was looked up before this, because it is recognised by its parent, and an
    // orphan gets a new one as soon as the shell is gone.
    close(master_);
    if (responder > 0)
        kill(responder, SIGKILL);
    kill(pid_, SIGKILL);
    int status;
    waitpid(pid_, &status, 0);
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (responder > 0 && !exited(responder) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(1ms);
    close(slave_);
    unlink(out_path_.c_str());
}

std::string interactive_shell::responder_command(std::string_view launcher) const
{
    std::string command(launcher);
    if (!command.empty())
        command += ' ';
    // Standard output goes to a file, which keeps the responder's lines off the screen where
    // prompts are counted. With the launcher nohup the command reads nohup, the program's path,
    // then the two redirections.
    return command + RESPONDER_PATH + " </dev/null >" + out_path_;
}

std::string interactive_shell::responder_output() const
{
    std::string all;
    FILE* f = std::fopen(out_path_.c_str(), "rb");
    if (f == nullptr)
        return all;
    char chunk[4096];
    size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        all.append(chunk, n);
    std::fclose(f);
    return all;
}

void interactive_shell::hang_up()
{
    // What the shell has written must be read now, since the screen cannot be reached once the
    // master is closed. Later calls of screen still return this text.
    drain();
    close(master_);
    master_ = -1;
}

void interactive_shell::drain()
{
    if (master_ < 0)
        return;
    char chunk[4096];
    for (;;) {
        ssize_t n = read(master_, chunk, sizeof chunk);
        if (n <= 0)
            break;
        screen_.append(chunk, static_cast<size_t>(n));
    }
}

const std::string& interactive_shell::screen()
{
    drain();
    return screen_;
}

void interactive_shell::type(std::string_view keys)
{
    type_on_terminal(master_, keys);
}

bool interactive_shell::press(std::string_view keys)
{
    return press_on_terminal(master_, slave_, keys);
}

int interactive_shell::prompts()
{
    // Counts every prompt since the shell started. The screen text only grows, so the number never
    // falls and a target of one more than before is enough to see a command through.
    drain();
    int count = 0;
    for (auto at = screen_.find(shell_prompt); at != std::string::npos;
         at = screen_.find(shell_prompt, at + 1))
        ++count;
    return count;
}

bool interactive_shell::wait_prompts(int count, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (prompts() < count) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

bool interactive_shell::run(std::string_view command)
{
    // Counted before the first key goes out, or a quick command could bring its prompt in between
    // and the wait would be for one too many. For a foreground command, the new prompt comes once
    // it has ended or stopped.
    int before = prompts();
    type(command);
    type("\r");
    return wait_prompts(before + 1);
}

bool interactive_shell::wait_for_screen(std::string_view text, std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (screen().find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

namespace {

// The parent of pid, and whether pid runs the program named comm ("(name)").
bool parent_and_name(int pid, const std::string& comm, int* parent, bool* named)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return false;
    char text[512] = {};
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::string stat(text, n);
    auto close_paren = stat.rfind(')');
    // Two characters past the parenthesis comes the state letter, then the parent: "42 (sh) S 7"
    // gives 7. A process that vanishes during the search gives false and is passed over.
    if (close_paren == std::string::npos || std::sscanf(stat.c_str() + close_paren + 2, "%*c %d", parent) != 1)
        return false;
    *named = stat.find(comm) != std::string::npos;
    return true;
}

} // namespace

int interactive_shell::responder_pid(std::chrono::milliseconds limit)
{
    auto deadline = std::chrono::steady_clock::now() + limit;
    std::string comm = std::string(RESPONDER_PATH).substr(std::string(RESPONDER_PATH).rfind('/') + 1);
    // The system keeps only the first 15 characters of a program's name, so a longer one is cut to
    // match: abcdefghijklmnopqrst is looked for as (abcdefghijklmno).
    comm = "(" + comm.substr(0, 15) + ")";
    for (;;) {
        if (DIR* proc = opendir("/proc")) {
            while (dirent* entry = readdir(proc)) {
                // Entries of /proc that are not processes turn into 0 and are skipped.
                int pid = std::atoi(entry->d_name);
                int parent = 0;
                bool named = false;
                if (pid <= 0 || !parent_and_name(pid, comm, &parent, &named) || !named)
                    continue;
                int grandparent = 0;
                bool launcher_named = false;
                // Accepts a child of this shell, or a grandchild for a responder started through a
                // launcher that stays as its parent. A responder of another test or shell has
                // other ancestors and is not taken.
                if (parent == pid_ ||
                    (parent_and_name(parent, comm, &grandparent, &launcher_named) && grandparent == pid_)) {
                    closedir(proc);
                    return pid;
                }
            }
            closedir(proc);
        }
        if (std::chrono::steady_clock::now() >= deadline)
            return -1;
        std::this_thread::sleep_for(2ms);
    }
}

bool interactive_shell::ended(int pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE* f = std::fopen(path.c_str(), "r");
    if (f == nullptr)
        return true;
    char text[512] = {};
    std::size_t n = std::fread(text, 1, sizeof text - 1, f);
    std::fclose(f);
    std::string stat(text, n);
    auto close_paren = stat.rfind(')');
    // A zombie counts as ended, because the shell may not have collected it yet. A line that
    // cannot be parsed counts as still running, so that a caller that polls looks again.
    return close_paren != std::string::npos && stat.size() > close_paren + 2 &&
           stat[close_paren + 2] == 'Z';
}

termios interactive_shell::terminal_mode() const
{
    termios t{};
    if (tcgetattr(slave_, &t) != 0)
        fail("tcgetattr");
    return t;
}

int interactive_shell::foreground_group() const
{
    // Asked on the master side, which answers for the terminal it drives.
    int group = -1;
    ioctl(master_, TIOCGPGRP, &group);
    return group;
}

int interactive_shell::pending_input() const
{
    return terminal_input_queued(slave_);
}

void default_signals_for_exec()
{
    struct sigaction by_default{};
    by_default.sa_handler = SIG_DFL;
    sigemptyset(&by_default.sa_mask);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &by_default, nullptr);   // fails harmlessly on the C library's own
    // The mask is cleared last, when each handler is already gone: a signal let through here meets
    // its default action and not a handler of the test.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

std::optional<std::string> command_output(const std::string& line)
{
    int out[2];
    if (pipe2(out, O_CLOEXEC) != 0)
        return std::nullopt;
    pid_t pid = fork();
    if (pid < 0) {
        close(out[0]);
        close(out[1]);
        return std::nullopt;
    }
    if (pid == 0) {
        dup2(out[1], STDOUT_FILENO);
        dup2(out[1], STDERR_FILENO);
        default_signals_for_exec();
        execl("/bin/sh", "sh", "-c", line.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    // The child must hold the only write end left, or the read below would never see the end of
    // the output.
    close(out[1]);
    std::string text;
    char chunk[4096];
    // Reads to the end before waiting for the child; the other way round, a child with more output
    // than the pipe holds would block on its write while the test waits for its exit.
    for (;;) {
        ssize_t n = read(out[0], chunk, sizeof chunk);
        if (n > 0)
            text.append(chunk, static_cast<std::size_t>(n));
        else if (n == 0 || errno != EINTR)
            break;
    }
    close(out[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // Output counts only from a command that ended with status 0; otherwise the text is dropped.
    // An empty string therefore means success without output, which is not the same as nullopt.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        return std::nullopt;
    return text;
}

std::string as_shown(const std::string& text, launch_options::sink output)
{
    if (output != launch_options::sink::terminal)
        return text;
    std::string shown;
    for (char ch : text) {
        // A terminal in its usual output mode puts a carriage return before each newline, so "Tri
        // - 40\n" is read from the master as "Tri - 40\r\n". Pipes and files carry the text
        // unchanged.
        if (ch == '\n')
            shown += '\r';
        shown += ch;
    }
    return shown;
}
