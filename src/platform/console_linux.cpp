// Console service on Linux.
//
// Start: any of descriptors 0, 1 and 2 that is closed is opened on /dev/null
// before anything else is opened, so that neither the terminal nor the
// socket can become standard output by accident.
//
// Output: write(2) on descriptor 1, through the shared line output
// (line_output.cpp): whole lines only, in pieces of at most PIPE_BUF bytes
// to a pipe (which the system writes whole), poll(2) for writability when
// descriptor 1 is O_NONBLOCK. Nothing goes to standard error.
//
// Keyboard: the controlling terminal, opened as /dev/tty, never standard
// input. Its mode has one owner, move_terminal, and four states: not ours
// (the shell's mode; also while a background job), the run mode, the mode of
// the final key read, and closed (given back for good, or hung up). The run
// mode is ICANON and ECHO off (one key press seen at once, not echoed),
// ICRNL, INLCR and IGNCR off (Enter stays 13 even when typed while the
// program is busy), IXON off (Ctrl+S and Ctrl+Q are keys, 19 and 17: flow
// control would stop the output, and with it every answer, until Ctrl+Q),
// ISIG on (Ctrl+C and Ctrl+Z stay signals), OPOST untouched. For the final
// read ISIG and IEXTEN are off too, so that Ctrl+C arrives as 3. Modes are
// applied with TCSANOW: TCSAFLUSH would throw away keys typed ahead.
// tcsetattr is called only while this process group is the terminal's
// foreground group at that moment (tcgetpgrp), since SIGTTOU is ignored and
// a background job's write would succeed over the shell's own mode.
//
// The terminal may be shared: a pager in the same pipeline, or `watch`,
// sets its own mode while this program runs. The mode found when the
// terminal is taken is put back when it is given back, but only while the
// terminal is still in the mode this program set; a mode some other program
// set meanwhile is left as it is. Taking the terminal again (after a stop,
// or for the final read) finds it anew when it is no longer in our mode.
//
// The foreground is re-checked on SIGCONT, whenever the loop goes idle
// (console_idle), and every 200 ms while a background job (console_idle
// then limits the wait for a datagram, and the key test looks at the clock
// under traffic), so that `fg` by any route, which sends no SIGCONT to a
// running job, is noticed; and before a key that has come is taken as ours,
// so that input typed to another job put in front (tcsetpgrp, no signal to
// us) never counts. SIGTSTP gives the terminal back before stopping.
//
// Signals: every signal whose default action ends the process, and that is
// at its default at start, gets a handler that writes out the whole lines
// held, gives the terminal back and dies by the same signal. If it lands in
// a flush, the flush stops at its current line end and does that itself; an
// interval timer (SIGALRM every 10 ms) then breaks any write blocked on a
// stalled reader, and whatever is not written 50 ms after the signal is
// lost. The stop and continue handlers run without SA_RESTART, so that a
// receive blocked without limit returns to the loop when the job goes to
// the background. All of these are disarmed in console_close.
//
// The key test costs no system call while no key has come: the terminal is
// set O_ASYNC, so input raises SIGIO, whose handler sets a flag; only then is
// the terminal polled with a zero time-out to confirm it. SIGIO and SIGCONT
// are unblocked at start, as a parent may leave signals blocked across exec.
// Where the signal cannot be had (O_ASYNC or F_SETOWN refused), the terminal
// is polled instead whenever the loop goes idle and, under traffic, at most
// every key_look_ms by the clock: still no system call per datagram.
#include "console.h"

#include "key_decoder_tty.h"
#include "line_output.h"

#include <cerrno>
#include <climits>
#include <cstring>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <termios.h>
#include <unistd.h>

namespace {

// How long after a fatal signal the lines still held may take to write.
constexpr int emergency_write_ms = 50;
// How often a write blocked after a fatal signal is broken off.
constexpr int emergency_tick_us = 10000;
// How often a background job looks whether it is the foreground job now.
constexpr int background_recheck_ms = 200;
// How often the terminal is polled under traffic when input raises no signal.
constexpr int key_look_ms = 20;

// ---- terminal mode ----------------------------------------------------------

enum terminal_state : int { not_ours, run_mode, final_read_mode, closed };

int tty_fd = -1;
pid_t own_group;
termios saved_mode;                          // as found when taken
termios mode_set;                            // ours, as the terminal keeps it
bool mode_was_set;
volatile std::sig_atomic_t state = closed;   // until console_open finds one
volatile std::sig_atomic_t wanted = run_mode;
volatile std::sig_atomic_t key_signalled = 1;
long long next_recheck_ms;
bool key_by_signal;                          // SIGIO comes on input
long long next_key_look_ms;                  // when it does not

// The signals whose handlers touch the terminal mode or the output: each of
// those handlers blocks all of them, and the main program blocks them while
// it moves the terminal itself.
sigset_t terminal_signals;
sigset_t installed;                          // handlers to disarm at close

volatile std::sig_atomic_t deferred_signal;  // fatal, landed in a flush
volatile std::sig_atomic_t dying;
long long fatal_deadline_ms;

bool ours(int s)
{
    return s == run_mode || s == final_read_mode;
}

bool same_mode(const termios& a, const termios& b)
{
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
           a.c_lflag == b.c_lflag && memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0;
}

// True while the terminal is in the mode this program last set: nobody else
// has set one since (also while another job was in front and left it so).
bool still_in_our_mode()
{
    termios now{};
    return mode_was_set && tcgetattr(tty_fd, &now) == 0 && same_mode(now, mode_set);
}

termios mode_for(int target)
{
    termios t = saved_mode;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    if (target == final_read_mode)
        t.c_lflag &= ~static_cast<tcflag_t>(ISIG | IEXTEN);
    return t;
}

// The one routine that changes the terminal's mode. target is not_ours to
// give the terminal back, closed to give it back for good, or one of our
// modes to take it (or keep it) in that mode. Whatever the target, nothing
// is written while another process group is in the foreground: then the
// terminal is the shell's, and it is simply not ours any more. Nor is a mode
// that another program has set since ours put back over. Called by the
// stop, continue and fatal handlers, which block one another, and by the
// main program with those signals blocked.
void move_terminal(int target)
{
    if (state == closed)
        return;
    if (ours(target))
        wanted = target;
    pid_t group = tcgetpgrp(tty_fd);
    if (group < 0) {
        state = closed;   // hung up, or no longer our controlling terminal
        return;
    }
    bool foreground = group == own_group;
    bool in_our_mode = foreground && still_in_our_mode();
    if (!ours(target)) {
        if (in_our_mode)
            tcsetattr(tty_fd, TCSANOW, &saved_mode);
        state = target;
        return;
    }
    if (!foreground) {
        state = not_ours;
        return;
    }
    if (!in_our_mode && tcgetattr(tty_fd, &saved_mode) != 0) {
        state = closed;
        return;
    }
    termios mode = mode_for(target);
    tcsetattr(tty_fd, TCSANOW, &mode);
    // As the driver keeps it, which may differ in bits it does not support.
    if (tcgetattr(tty_fd, &mode_set) != 0)
        mode_set = mode;
    mode_was_set = true;
    state = target;
}

void move_terminal_now(int target)
{
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &terminal_signals, &previous);
    move_terminal(target);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// ---- signals ----------------------------------------------------------------

void install(int sig, void (*handler)(int), int flags)
{
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = flags;
    action.sa_mask = terminal_signals;
    sigaction(sig, &action, nullptr);
    sigaddset(&installed, sig);
}

bool at_default(int sig)
{
    struct sigaction current{};
    return sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_DFL;
}

void on_tick(int) {}

// From a fatal signal on: SIGALRM every few milliseconds, without
// SA_RESTART, so that no write blocks past the deadline.
void arm_ticker()
{
    struct sigaction action{};
    action.sa_handler = on_tick;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    itimerval every{{0, emergency_tick_us}, {0, emergency_tick_us}};
    setitimer(ITIMER_REAL, &every, nullptr);
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm, nullptr);
}

// The end of a fatal signal: the lines out (as far as the deadline allows),
// the terminal back, then death by the signal's own default action, so that
// the exit status tells what happened.
[[noreturn]] void die_by(int sig)
{
    dying = 1;
    line_output_emergency(fatal_deadline_ms, false);
    if (tty_fd >= 0)
        move_terminal(closed);
    itimerval off{};
    setitimer(ITIMER_REAL, &off, nullptr);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    _exit(128 + sig);
}

void on_fatal_signal(int sig)
{
    if (dying || deferred_signal) {
        // Already on the way out. A fault of the program's own would come
        // back the moment this returns: its default action ends it then.
        if (sig == SIGSEGV || sig == SIGBUS || sig == SIGILL || sig == SIGFPE || sig == SIGTRAP ||
            sig == SIGSYS)
            signal(sig, SIG_DFL);
        return;
    }
    int saved_errno = errno;
    fatal_deadline_ms = out_clock_ms() + emergency_write_ms;
    arm_ticker();
    if (line_output_emergency(fatal_deadline_ms, false))
        die_by(sig);
    // A flush is under way: it stops at its current line end and calls
    // out_flush_stopped, which ends the run.
    deferred_signal = sig;
    errno = saved_errno;
}

void on_input_signal(int)
{
    key_signalled = 1;
}

void on_continue_signal(int)
{
    int saved_errno = errno;
    move_terminal(wanted);
    key_signalled = 1;   // a key may have come meanwhile
    errno = saved_errno;
}

void on_stop_signal(int sig)
{
    int saved_errno = errno;
    move_terminal(not_ours);
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Continued, or never stopped at all (an orphaned process group ignores
    // Ctrl+Z): take the terminal back if it is ours again. A second stop
    // signal waits until that is done, so that it never lands in the middle
    // of it (until here it stops the program with the terminal given back).
    sigprocmask(SIG_BLOCK, &set, nullptr);
    install(sig, on_stop_signal, 0);
    move_terminal(wanted);
    key_signalled = 1;
    errno = saved_errno;
}

// Every signal whose default action ends the process. SIGIO is the key
// signal, handled on its own.
void add_fatal_signals(sigset_t* set)
{
    const int fixed[] = {
        SIGHUP, SIGINT, SIGQUIT, SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGUSR1, SIGSEGV,
        SIGUSR2, SIGPIPE, SIGALRM, SIGTERM, SIGXCPU, SIGXFSZ, SIGVTALRM, SIGPROF, SIGSYS,
#ifdef SIGSTKFLT
        SIGSTKFLT,
#endif
#ifdef SIGPWR
        SIGPWR,
#endif
    };
    for (int sig : fixed)
        sigaddset(set, sig);
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigaddset(set, sig);
}

// ---- keyboard ---------------------------------------------------------------

// Reads one byte of the keyboard for the key decoder.
int read_tty_byte(void*, int timeout_ms)
{
    long long deadline = out_clock_ms() + timeout_ms;
    for (;;) {
        if (timeout_ms >= 0) {
            long long left = deadline - out_clock_ms();
            pollfd p{tty_fd, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left < 0 ? 0 : left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r <= 0)
                return -1;
        }
        unsigned char c;
        ssize_t n = read(tty_fd, &c, 1);
        if (n == 1)
            return c;
        if (n < 0 && errno == EINTR)
            continue;
        return -1;   // end of input: the terminal has hung up
    }
}

void open_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free descriptor: this one, as those below are open.
        int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

out_sink standard_output_sink()
{
    if (isatty(STDOUT_FILENO) == 1)
        return out_sink::terminal;
    struct stat st{};
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
        return out_sink::pipe;
    return out_sink::other;   // a file, a device, a socket
}

} // namespace

// ---- the line output's primitives ---------------------------------------------

const int out_pipe_atomic = PIPE_BUF;

int out_write(const char* data, int len)
{
    ssize_t n = write(STDOUT_FILENO, data, static_cast<size_t>(len));
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && errno == EINTR)
        return out_interrupted;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return out_again;
    return out_failed;
}

void out_wait(int timeout_ms)
{
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    poll(&p, 1, timeout_ms);
}

long long out_clock_ms()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void out_pause()
{
    timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
}

void out_flush_stopped()
{
    sigprocmask(SIG_BLOCK, &terminal_signals, nullptr);
    arm_ticker();
    die_by(deferred_signal);
}

// ---- console.h ----------------------------------------------------------------

void console_open()
{
    open_standard_descriptors();
    line_output_open(standard_output_sink());

    sigemptyset(&installed);
    sigemptyset(&terminal_signals);
    add_fatal_signals(&terminal_signals);
    sigaddset(&terminal_signals, SIGTSTP);
    sigaddset(&terminal_signals, SIGCONT);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGTSTP && sig != SIGCONT && sigismember(&terminal_signals, sig) == 1 &&
            at_default(sig))
            install(sig, on_fatal_signal, 0);

    tty_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_fd < 0)
        return;
    termios probe{};
    if (tcgetattr(tty_fd, &probe) != 0) {
        close(tty_fd);
        tty_fd = -1;
        return;
    }
    own_group = getpgrp();
    state = not_ours;

    if (at_default(SIGTTOU))
        signal(SIGTTOU, SIG_IGN);
    if (at_default(SIGTTIN))
        signal(SIGTTIN, SIG_IGN);
    if (at_default(SIGTSTP))
        install(SIGTSTP, on_stop_signal, 0);
    install(SIGCONT, on_continue_signal, 0);
    install(SIGIO, on_input_signal, SA_RESTART);
    // A parent may leave signals blocked across exec; these two are the
    // keyboard's own. The signal is this process's alone (F_SETOWN): a
    // terminal left without an owner sends it to its foreground group, which
    // may be the shell.
    sigset_t needed;
    sigemptyset(&needed);
    sigaddset(&needed, SIGIO);
    sigaddset(&needed, SIGCONT);
    int flags = fcntl(tty_fd, F_GETFL);
    key_by_signal = sigprocmask(SIG_UNBLOCK, &needed, nullptr) == 0 && flags != -1 &&
                    fcntl(tty_fd, F_SETFL, flags | O_ASYNC) == 0 &&
                    fcntl(tty_fd, F_SETOWN, getpid()) == 0;

    move_terminal_now(run_mode);
}

void console_close()
{
    console_flush();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &terminal_signals, &previous);
    if (tty_fd >= 0) {
        move_terminal(closed);
        fcntl(tty_fd, F_SETFL, fcntl(tty_fd, F_GETFL) & ~O_ASYNC);
    }
    // Nothing is left to put back: the default actions apply from here on.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGIO && sigismember(&installed, sig) == 1)
            signal(sig, SIG_DFL);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

int console_idle()
{
    console_flush();
    if (state == closed)
        return -1;
    pid_t group = tcgetpgrp(tty_fd);
    if (group < 0 || (group == own_group) != ours(state)) {
        move_terminal_now(wanted);
        key_signalled = 1;
    }
    if (!key_by_signal)
        key_signalled = 1;   // one look at the terminal per wait
    return state == not_ours ? background_recheck_ms : -1;
}

bool key_pending()
{
    if (state != run_mode) {
        // A background job under steady traffic never goes idle: look at
        // the foreground here as well, by the clock (no system call).
        if (state != not_ours)
            return false;
        long long now = out_clock_ms();
        if (now < next_recheck_ms)
            return false;
        next_recheck_ms = now + background_recheck_ms;
        move_terminal_now(wanted);
        key_signalled = 1;
        if (state != run_mode)
            return false;
    }
    if (!key_by_signal) {
        long long now = out_clock_ms();
        if (now >= next_key_look_ms) {
            next_key_look_ms = now + key_look_ms;
            key_signalled = 1;
        }
    }
    if (!key_signalled)
        return false;
    // Cleared before the poll, so a key that comes after it raises the flag.
    key_signalled = 0;
    pollfd p{tty_fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        state = closed;   // the terminal is gone: never ask it again
        return false;
    }
    if (tcgetpgrp(tty_fd) != own_group) {
        // Another job has been put in front (tcsetpgrp sends us nothing):
        // what is typed is its input. Give way and look again by the clock.
        move_terminal_now(wanted);
        next_recheck_ms = out_clock_ms() + background_recheck_ms;
        return false;
    }
    key_signalled = 1;
    return true;
}

int read_key()
{
    console_flush();
    if (state == closed)
        return -1;
    move_terminal_now(final_read_mode);
    if (state != final_read_mode)
        return -1;   // a background job has no keyboard
    // A terminal with IUTF8 off sends one byte per character.
    int key = decode_key(read_tty_byte, nullptr, (saved_mode.c_iflag & IUTF8) != 0);
    move_terminal_now(run_mode);
    key_signalled = 1;
    if (key < 0)
        state = closed;
    return key;
}
