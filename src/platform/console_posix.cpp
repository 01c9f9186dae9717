// Console service on POSIX (console.h): open, close, idle, the key test and
// the key read, over the controlling terminal (/dev/tty, never standard
// input), O_ASYNC and F_SETOWN for SIGIO on input, poll(2) and read(2). The
// other jobs are its siblings': the terminal's mode (terminal_mode_posix.cpp),
// the signals (signals_posix.cpp), the line output's primitives
// (line_output_posix.cpp); tty_posix.h is what they share, as functions.
//
// Start: any of descriptors 0, 1 and 2 that is closed is opened on /dev/null
// before anything else is opened, so that neither the terminal nor the
// socket can become standard output by accident. Then the fatal signals get
// their handlers, and only then is the terminal taken.
//
// The foreground (terminal_front, the one place that decides it) is
// re-checked on SIGCONT and SIGTSTP; every 200 ms while a background job
// (console_idle then limits the wait for a datagram, and the key test looks
// at the clock under traffic), so that `fg` by any route, which sends no
// SIGCONT to a running job, is noticed; and before a key that has come is
// taken as ours, so that input typed to another job put in front (tcsetpgrp,
// no signal to us) never counts, and the terminal is given back to it then.
// In front and idle it is not looked at: an idle run makes no system call,
// and traffic one datagram at a time costs no look per datagram.
//
// The key test costs no system call while no key has come: the terminal is
// set O_ASYNC, so input raises SIGIO, whose handler sets a flag; only then is
// the terminal polled with a zero time-out to confirm it. SIGIO and SIGCONT
// are unblocked at start, as a parent may leave signals blocked across exec.
// Where the signal cannot be had (its handler or O_ASYNC or F_SETOWN
// refused), the terminal is polled instead whenever the loop goes idle and,
// under traffic, at most every key_look_ms by the clock: still no system
// call per datagram. Where poll fails, FIONREAD asks instead.
//
// A keyboard whose calls are refused (a seccomp filter: sigaction for the
// handlers that give the terminal back, the terminal's TCGETS or TIOCGPGRP,
// both poll and FIONREAD) is given up, its mode given back or never changed,
// and the run goes on as with no keyboard; the key test then writes the
// responder's note once to /dev/tty, so standard output stays the lines.
#include "console.h"

#include "key_decoder_tty.h"
#include "line_output.h"
#include "tty_posix.h"

#include <cerrno>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

using namespace tty;

namespace {

// How often a background job looks whether it is the foreground job now.
constexpr int background_recheck_ms = 200;
// How often the terminal is polled under traffic when input raises no signal.
constexpr int key_look_ms = 20;

long long next_recheck_ms;
bool key_by_signal;                          // SIGIO comes on input
long long next_key_look_ms;                  // when it does not
const char* keyboard_note;                   // for a keyboard refused
bool keyboard_note_told;

// Bytes waiting on the terminal, asked with FIONREAD; -1 when that fails.
int input_queued()
{
    int queued = 0;
    return ioctl(terminal_fd(), FIONREAD, &queued) == 0 ? queued : -1;
}

// Reads one byte of the keyboard for the key decoder.
int read_tty_byte(void*, int timeout_ms)
{
    long long deadline = out_clock_ms() + timeout_ms;
    for (;;) {
        if (timeout_ms >= 0) {
            long long left = deadline - out_clock_ms();
            pollfd p{terminal_fd(), POLLIN, 0};
            int r = poll(&p, 1, static_cast<int>(left < 0 ? 0 : left));
            if (r < 0 && errno == EINTR)
                continue;
            if (r < 0) {
                // poll refused: FIONREAD, asked every millisecond until then.
                r = input_queued();
                if (r == 0 && left > 0) {
                    timespec ms{0, 1000000};
                    nanosleep(&ms, nullptr);
                    continue;
                }
            }
            if (r <= 0)
                return -1;
        }
        unsigned char c;
        ssize_t n = read(terminal_fd(), &c, 1);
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

// Writes the note, once, when the keyboard has been given up as refused: to
// the terminal itself, whose keyboard it is about.
void tell_keyboard_refused()
{
    if (!keyboard_refused() || keyboard_note_told || keyboard_note == nullptr)
        return;
    keyboard_note_told = true;
    int fd = open("/dev/tty", O_WRONLY | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return;
    if (write(fd, keyboard_note, std::strlen(keyboard_note)) < 0) {
        // Nowhere else to say it: standard output is the lines alone.
    }
    close(fd);
}

// Whether input waits on the terminal, without waiting: poll, or FIONREAD
// where poll fails. A terminal hung up, or that neither can ask, is given up.
bool input_waiting()
{
    pollfd p{terminal_fd(), POLLIN, 0};
    int ready = poll(&p, 1, 0);
    if (ready == 0)
        return false;
    if (ready < 0 && errno == EINTR) {
        set_key_signalled(true);   // look again next time
        return false;
    }
    if (ready < 0) {
        int queued = input_queued();
        if (queued >= 0)
            return queued > 0;
        if (!terminal_gone(errno))
            set_keyboard_refused();
        move_terminal_now(closed);
        tell_keyboard_refused();
        return false;
    }
    if (p.revents & (POLLHUP | POLLERR | POLLNVAL)) {
        set_state(closed);   // the terminal is gone: never ask it again
        return false;
    }
    return true;
}

} // namespace

void console_open()
{
    open_standard_descriptors();
    line_output_open(standard_output_sink());
    open_signals();
    if (!open_terminal())
        return;
    keyboard_signals signals = take_keyboard_signals();
    if (signals == keyboard_signals::refused) {
        // Nothing could give the terminal back on Ctrl+C, a stop or a kill:
        // its mode is never changed, and there is no keyboard.
        set_keyboard_refused();
        set_state(closed);
        return;
    }
    // Input signals are asked for only with their handler in place: SIGIO at
    // its default would end the program at the first key. The signal is
    // this process's alone (F_SETOWN): a terminal left without an owner
    // sends it to its foreground group, which may be the shell.
    int flags = fcntl(terminal_fd(), F_GETFL);
    key_by_signal = signals == keyboard_signals::all && flags != -1 &&
                    fcntl(terminal_fd(), F_SETFL, flags | O_ASYNC) == 0 &&
                    fcntl(terminal_fd(), F_SETOWN, getpid()) == 0;
    move_terminal_now(run_mode);
}

void console_close()
{
    console_flush();
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &terminal_signals(), &previous);
    if (terminal_fd() >= 0) {
        move_terminal(closed);
        fcntl(terminal_fd(), F_SETFL, fcntl(terminal_fd(), F_GETFL) & ~O_ASYNC);
    }
    close_signals();
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

int console_idle()
{
    console_flush();
    if (state() == closed)
        return -1;
    // A background job looks whether it is in front now, by the clock: `fg`
    // by some routes sends a running job no signal. In front, the stop and
    // continue handlers and the key test look themselves (a key typed to
    // another job put in front raises SIGIO too), so an idle run in front
    // makes no system call at all.
    long long now = out_clock_ms();
    if (state() == not_ours && now >= next_recheck_ms) {
        next_recheck_ms = now + background_recheck_ms;
        if (terminal_front() != 0) {
            move_terminal_now(wanted());
            set_key_signalled(true);
        }
    }
    if (!key_by_signal)
        set_key_signalled(true);   // one look at the terminal per wait
    if (state() != not_ours)
        return -1;
    // A background job waits only until its next look.
    long long left = next_recheck_ms - out_clock_ms();
    return left < 1 ? 1 : static_cast<int>(left);
}

void console_keyboard_note(const char* text)
{
    keyboard_note = text;
}

bool key_pending()
{
    if (state() != run_mode) {
        // A background job under steady traffic never goes idle: look at
        // the foreground here as well, by the clock (no system call).
        if (state() != not_ours) {
            tell_keyboard_refused();
            return false;
        }
        long long now = out_clock_ms();
        if (now < next_recheck_ms)
            return false;
        next_recheck_ms = now + background_recheck_ms;
        move_terminal_now(wanted());
        set_key_signalled(true);
        if (state() != run_mode)
            return false;
    }
    if (!key_by_signal) {
        long long now = out_clock_ms();
        if (now >= next_key_look_ms) {
            next_key_look_ms = now + key_look_ms;
            set_key_signalled(true);
        }
    }
    if (!key_signalled())
        return false;
    // Cleared before the look, so a key that comes after it raises the flag.
    set_key_signalled(false);
    if (!input_waiting())
        return false;
    if (terminal_front() != 1) {
        // Another job has been put in front (tcsetpgrp sends us nothing):
        // what is typed is its input. Give way and look again by the clock.
        move_terminal_now(wanted());
        next_recheck_ms = out_clock_ms() + background_recheck_ms;
        return false;
    }
    set_key_signalled(true);
    return true;
}

int read_key()
{
    console_flush();
    if (state() == closed)
        return -1;
    move_terminal_now(final_read_mode);
    if (state() != final_read_mode)
        return -1;   // a background job has no keyboard
    // A terminal with IUTF8 off sends one byte per character.
    int key = decode_key(read_tty_byte, nullptr, sends_utf8());
    move_terminal_now(run_mode);
    set_key_signalled(true);
    if (key < 0)
        set_state(closed);
    return key;
}
