// Console service on Linux.
//
// Output: write(2) on descriptor 1 from a fixed buffer of our own (no stdio,
// no iostreams, nothing allocated). Whole lines only ever leave the buffer,
// and the handlers of the fatal signals write out what is pending, so a run
// that ends by SIGINT, SIGTERM, SIGHUP or SIGQUIT loses no line and cuts none.
//
// Keyboard: the controlling terminal, opened as /dev/tty, never standard
// input. For the whole run it is in the run mode: ICANON and ECHO off (one
// key press is seen at once and not echoed), ICRNL, INLCR and IGNCR off (Enter
// stays 13 even when typed while the program is busy), ISIG on (Ctrl+C and
// Ctrl+Z stay signals), OPOST untouched. For the read of the final key it is
// also ISIG, IXON and IEXTEN off, so that Ctrl+C arrives as 3. Modes are
// applied with TCSANOW: TCSAFLUSH would throw away keys typed ahead. The mode
// found at start is put back on every way out: the end of the run, the fatal
// signals above and SIGPIPE (then raised again with the default action), and
// while stopped by Ctrl+Z.
//
// The key test costs no system call while no key has come: the terminal is
// set O_ASYNC, so input raises SIGIO, whose handler sets a flag; only then is
// the terminal polled with a zero time-out to confirm it.
//
// A job not in the terminal's foreground process group, and a process with
// no controlling terminal at all, have no console keyboard: the key test is
// false, the key read returns -1 at once, and the terminal mode is left alone.
// SIGTTOU and SIGTTIN are ignored, so the terminal never stops the program.
#include "console.h"

#include "key_decoder.h"
#include "text_format.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdarg>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// ---- output ---------------------------------------------------------------

// Small enough that the pages it touches under a flood add little to the
// resident size; a write per 12 KiB of lines costs nothing next to the two
// calls per datagram.
constexpr int out_capacity = 16 * 1024;
constexpr int out_flush_mark = out_capacity - 4096;  // room for any one line

char out_buf[out_capacity];
int out_len;                               // bytes held, whole lines or not
volatile std::sig_atomic_t out_complete;   // end of the last whole line
volatile std::sig_atomic_t out_written;    // whole lines already written
volatile std::sig_atomic_t in_flush;       // a fatal signal now is deferred
volatile std::sig_atomic_t deferred_signal;
bool out_is_terminal;

// ---- keyboard -------------------------------------------------------------

int tty_fd = -1;
termios saved_mode;                        // as found; put back on the way out
termios run_mode;
termios read_mode;
volatile std::sig_atomic_t mode_applied;   // the terminal is in one of ours
volatile std::sig_atomic_t reading;        // read_mode, not run_mode, applies
volatile std::sig_atomic_t keyboard_live;  // foreground and not hung up
volatile std::sig_atomic_t key_signalled = 1;

constexpr int fatal_signals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE};

// Writes buf[from, to) to standard output; returns how far it got.
int write_out(int from, int to)
{
    while (from < to) {
        ssize_t n = write(STDOUT_FILENO, out_buf + from, static_cast<size_t>(to - from));
        if (n > 0)
            from += static_cast<int>(n);
        else if (n < 0 && errno == EINTR && !deferred_signal)
            continue;
        else
            break;
    }
    return from;
}

bool is_foreground()
{
    return tcgetpgrp(tty_fd) == getpgrp();
}

// Applies the mode the run is in now. Only ever for the foreground job.
void apply_mode()
{
    tcsetattr(tty_fd, TCSANOW, reading ? &read_mode : &run_mode);
    mode_applied = 1;
}

void restore_mode()
{
    if (mode_applied) {
        tcsetattr(tty_fd, TCSANOW, &saved_mode);
        mode_applied = 0;
    }
}

// The way out of a fatal signal: whole lines out, terminal back, then die by
// the signal's own default action so the exit status tells what happened.
[[noreturn]] void die_by(int sig)
{
    int saved_errno = errno;
    write_out(out_written, out_complete);
    restore_mode();
    errno = saved_errno;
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
    // In the middle of a flush the lines are half written: let the flush
    // finish its current write and then die.
    if (in_flush) {
        deferred_signal = sig;
        return;
    }
    die_by(sig);
}

void on_input_signal(int)
{
    key_signalled = 1;
}

void install(int sig, void (*handler)(int), int flags);

// Back in the run after a stop: the keyboard is ours again only if we are
// the foreground job now, and a key may have come meanwhile.
void resume_keyboard()
{
    keyboard_live = is_foreground();
    if (keyboard_live)
        apply_mode();
    key_signalled = 1;
}

void on_stop_signal(int sig)
{
    int saved_errno = errno;
    restore_mode();
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
    // Continued, or never stopped at all (an orphaned process group ignores
    // Ctrl+Z): either way the run mode applies again.
    install(sig, on_stop_signal, SA_RESTART);
    resume_keyboard();
    errno = saved_errno;
}

void on_continue_signal(int)
{
    int saved_errno = errno;
    resume_keyboard();
    errno = saved_errno;
}

void install(int sig, void (*handler)(int), int flags)
{
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = flags;
    sigemptyset(&action.sa_mask);
    // A handler that touches the terminal mode must not be interleaved with
    // another one that does.
    for (int s : fatal_signals)
        sigaddset(&action.sa_mask, s);
    sigaddset(&action.sa_mask, SIGTSTP);
    sigaddset(&action.sa_mask, SIGCONT);
    sigaction(sig, &action, nullptr);
}

bool at_default(int sig)
{
    struct sigaction current{};
    sigaction(sig, nullptr, &current);
    return current.sa_handler == SIG_DFL;
}

// Reads one byte of the keyboard for the key decoder.
int read_tty_byte(void*, int timeout_ms)
{
    timespec deadline{};
    if (timeout_ms >= 0) {
        clock_gettime(CLOCK_MONOTONIC, &deadline);
        deadline.tv_nsec += static_cast<long>(timeout_ms) * 1000000L;
        deadline.tv_sec += deadline.tv_nsec / 1000000000L;
        deadline.tv_nsec %= 1000000000L;
    }
    for (;;) {
        if (timeout_ms >= 0) {
            timespec now{};
            clock_gettime(CLOCK_MONOTONIC, &now);
            long left = (deadline.tv_sec - now.tv_sec) * 1000L +
                        (deadline.tv_nsec - now.tv_nsec) / 1000000L;
            if (left < 0)
                left = 0;
            pollfd p{tty_fd, POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left));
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

} // namespace

void console_open()
{
    out_is_terminal = isatty(STDOUT_FILENO) == 1;
    for (int sig : fatal_signals)
        if (at_default(sig))
            install(sig, on_fatal_signal, 0);

    tty_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_fd < 0)
        return;
    if (tcgetattr(tty_fd, &saved_mode) != 0) {
        close(tty_fd);
        tty_fd = -1;
        return;
    }
    run_mode = saved_mode;
    run_mode.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    run_mode.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR);
    run_mode.c_cc[VMIN] = 1;
    run_mode.c_cc[VTIME] = 0;
    read_mode = run_mode;
    read_mode.c_lflag &= ~static_cast<tcflag_t>(ISIG | IEXTEN);
    read_mode.c_iflag &= ~static_cast<tcflag_t>(IXON);

    if (at_default(SIGTTOU))
        signal(SIGTTOU, SIG_IGN);
    if (at_default(SIGTTIN))
        signal(SIGTTIN, SIG_IGN);
    if (at_default(SIGTSTP))
        install(SIGTSTP, on_stop_signal, SA_RESTART);
    install(SIGCONT, on_continue_signal, SA_RESTART);
    install(SIGIO, on_input_signal, SA_RESTART);
    fcntl(tty_fd, F_SETOWN, getpid());
    fcntl(tty_fd, F_SETFL, fcntl(tty_fd, F_GETFL) | O_ASYNC);

    keyboard_live = is_foreground();
    if (keyboard_live)
        apply_mode();
}

void console_close()
{
    console_flush();
    if (tty_fd >= 0) {
        restore_mode();
        keyboard_live = 0;
        fcntl(tty_fd, F_SETFL, fcntl(tty_fd, F_GETFL) & ~O_ASYNC);
    }
}

void console_printf(const char* format, ...)
{
    if (out_len > out_flush_mark)
        console_flush();
    int start = out_len;
    va_list args;
    va_start(args, format);
    out_len += format_text(out_buf + out_len, out_capacity - out_len, format, args);
    va_end(args);

    // Publish the whole lines only once their bytes are in place. Every
    // format that ends a line ends with it (a line end inside one is
    // published with the next that does).
    if (out_len > start && out_buf[out_len - 1] == '\n') {
        std::atomic_signal_fence(std::memory_order_seq_cst);
        out_complete = out_len;
        if (out_is_terminal || out_len > out_flush_mark)
            console_flush();
    }
}

bool console_output_is_terminal()
{
    return out_is_terminal;
}

void console_flush()
{
    if (out_complete == out_written)
        return;
    in_flush = 1;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    int from = out_written;
    int to = out_complete;
    while (from < to) {
        from = write_out(from, to);
        if (from < to)
            break;   // a full device or a broken pipe: the lines are lost
    }
    // Keep the start of a line not yet finished.
    int partial = out_len - to;
    std::memmove(out_buf, out_buf + to, static_cast<size_t>(partial));
    out_len = partial;
    out_complete = 0;
    out_written = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    in_flush = 0;
    if (deferred_signal)
        die_by(deferred_signal);
}

int console_mark(int room)
{
    if (out_is_terminal)
        return -1;
    if (out_len + room > out_flush_mark)
        console_flush();
    return out_complete;
}

void console_discard(int mark)
{
    // Lines already written cannot be taken back; none are while the room
    // asked for lasts.
    if (mark < out_written || mark > out_complete)
        return;
    out_complete = mark;   // the handlers of the fatal signals look no further
    std::atomic_signal_fence(std::memory_order_seq_cst);
    out_len = mark;
}

bool key_pending()
{
    if (!keyboard_live || !key_signalled)
        return false;
    // Cleared before the poll, so a key that comes after it raises the flag.
    key_signalled = 0;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    pollfd p{tty_fd, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0)
        return false;
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        keyboard_live = 0;   // the terminal is gone: never ask it again
        return false;
    }
    key_signalled = 1;
    return true;
}

int read_key()
{
    console_flush();
    if (!keyboard_live)
        return -1;
    reading = 1;
    apply_mode();
    int key = decode_key(read_tty_byte, nullptr);
    reading = 0;
    if (keyboard_live)
        apply_mode();
    key_signalled = 1;
    if (key < 0)
        keyboard_live = 0;
    return key;
}
