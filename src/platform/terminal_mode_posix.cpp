// The controlling terminal's mode on POSIX systems (tty_posix.h): its one
// owner, move_terminal, and the one test of whether this job is the
// terminal's foreground job, terminal_front.
//
// The mode has four states: not ours (the shell's mode; also while a
// background job), the run mode, the mode of the final key read, and closed
// (given back for good, or hung up). `state` is where the terminal is;
// `wanted` is the mode of ours to take it in whenever it is ours to take:
//
//   state \ wanted    run_mode                      final_read_mode
//   not_ours          a background job, or about    read_key found a background
//                     to stop: taken in run_mode    job (it returns -1), or is
//                     once in front again           stopped during the read
//   run_mode          the run: keys are tested      (never)
//   final_read_mode   (never)                       read_key waits for its key
//   closed            no terminal, hung up, or given back for good: nothing
//                     here touches it again
//
// Rules a maintainer must keep:
// - move_terminal runs with the terminal signals blocked, so that it never
//   interrupts itself: the stop, continue and fatal handlers call it (each
//   blocks the others), the main program calls move_terminal_now. It uses
//   only async-signal-safe calls (tcgetpgrp, read, sigprocmask, tcgetattr,
//   tcsetattr) and the state above.
// - The state is this file's alone (one struct); the other files read and
//   set it through the functions of tty_posix.h. Safe in a handler:
//   move_terminal, terminal_front, terminal_gone, ours, and the accessors
//   terminal_fd, own_group, state, set_state, wanted, keyboard_refused and
//   set_keyboard_refused, which read or write one variable and nothing else.
//   Not safe there: open_terminal, move_terminal_now, sends_utf8.
// - tcsetattr is called only while this job is in front at that moment, or
//   to give back a terminal still exactly in our mode just after the job lost
//   the foreground, always with TCSANOW (TCSAFLUSH would throw away keys typed
//   ahead) and with SIGTTOU blocked around the call alone.
// - A mode that another program set since ours (a pager, `watch`) is never
//   put back over; the mode found is taken anew when ours is gone.
// - A terminal whose calls fail is closed for good; keyboard_refused tells a
//   call refused (a seccomp filter: ENOSYS, EPERM, ...) from a terminal hung
//   up or no longer ours (EIO, ENOTTY, ENXIO).
//
// Relies on POSIX termios, tcgetpgrp and getpgrp; where getpgrp() is 0 (a PID
// namespace led from outside it) on pid_namespace.h. What each mode bit is
// for, and why: docs/design.md, "Sharing the terminal".
#include "tty_posix.h"

#include "pid_namespace.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tty {

namespace {

// The terminal and where it is. fd and own_group are set by open_terminal
// alone, before the terminal's own handlers are installed; the rest is
// written by the handlers too.
struct {
    int fd = -1;                                   // the controlling terminal, -1 for none
    pid_t own_group;                               // 0: led from outside our PID namespace
    volatile std::sig_atomic_t state = closed;     // until open_terminal finds one
    volatile std::sig_atomic_t wanted = run_mode;  // our mode, for when it is ours
    volatile std::sig_atomic_t keyboard_refused;   // closed as refused, not hung up
} terminal;

// The modes: the one found, to give back, and ours as the terminal keeps
// it, to tell whether another program has set one since.
struct {
    termios found;                  // as found when taken
    termios ours;                   // as the terminal keeps ours
    bool ours_set;                  // ours has been set at least once
} modes;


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
    return modes.ours_set && tcgetattr(terminal.fd, &now) == 0 && same_mode(now, modes.ours);
}

termios mode_for(int target)
{
    termios t = modes.found;
    t.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    t.c_iflag &= ~static_cast<tcflag_t>(ICRNL | INLCR | IGNCR | IXON);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_lflag |= ISIG;
    if (target == final_read_mode)
        t.c_lflag &= ~static_cast<tcflag_t>(ISIG | IEXTEN);
    return t;
}

// tcsetattr with SIGTTOU blocked for the call alone (see above).
void set_mode(const termios& mode)
{
    sigset_t ttou;
    sigset_t previous;
    sigemptyset(&ttou);
    sigaddset(&ttou, SIGTTOU);
    sigprocmask(SIG_BLOCK, &ttou, &previous);
    tcsetattr(terminal.fd, TCSANOW, &mode);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Closes the terminal for good after a call on it failed with error.
void give_up(int error)
{
    if (!terminal_gone(error))
        terminal.keyboard_refused = 1;
    terminal.state = closed;
}

} // namespace

int terminal_fd()
{
    return terminal.fd;
}

pid_t own_group()
{
    return terminal.own_group;
}

int state()
{
    return terminal.state;
}

void set_state(int s)
{
    terminal.state = s;
}

int wanted()
{
    return terminal.wanted;
}

bool keyboard_refused()
{
    return terminal.keyboard_refused != 0;
}

void set_keyboard_refused()
{
    terminal.keyboard_refused = 1;
}

bool terminal_gone(int error)
{
    return error == EIO || error == ENOTTY || error == ENXIO || error == EBADF;
}

bool ours(int s)
{
    return s == run_mode || s == final_read_mode;
}

bool open_terminal()
{
    terminal.fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal.fd < 0)
        return false;
    termios probe{};
    if (tcgetattr(terminal.fd, &probe) != 0) {
        give_up(errno);
        close(terminal.fd);
        terminal.fd = -1;
        return false;
    }
    terminal.own_group = getpgrp();
    if (terminal.own_group == 0)
        hidden_group_open();
    terminal.state = not_ours;
    return true;
}

int terminal_front()
{
    pid_t group = tcgetpgrp(terminal.fd);
    if (group < 0)
        return -1;
    if (terminal.own_group != 0 || group != 0)
        return group == terminal.own_group ? 1 : 0;
    return hidden_group_front();
}

// target is not_ours to give the terminal back, closed to give it back for
// good, or one of our modes to take it (or keep it) in that mode. While
// another process group is in the foreground the terminal is the shell's and
// simply not ours any more: nothing is written then, save the mode found put
// back over our own when the job has just lost the foreground while ours.
// A mode that another program has set since ours is never put back over.
void move_terminal(int target)
{
    if (terminal.state == closed)
        return;
    if (ours(target))
        terminal.wanted = target;
    int front = terminal_front();
    if (front < 0) {
        give_up(errno);   // hung up, no longer our controlling terminal, or refused
        return;
    }
    bool foreground = front == 1;
    bool in_our_mode = foreground && still_in_our_mode();
    if (!ours(target)) {
        // Also just after the job lost the foreground while ours: a launcher
        // that leads the job (`sh -c`, `unshare -pf`) stops the instant
        // Ctrl+Z is pressed, and the shell may take the terminal before this
        // runs. A shell that puts no mode of its own back (dash) would keep
        // ours. Still exactly ours, it is put back; SIGTTOU is blocked, so
        // the call goes through from the background.
        if (in_our_mode || (!foreground && ours(terminal.state) && still_in_our_mode()))
            set_mode(modes.found);
        terminal.state = target;
        return;
    }
    if (!foreground) {
        terminal.state = not_ours;
        return;
    }
    if (!in_our_mode && tcgetattr(terminal.fd, &modes.found) != 0) {
        give_up(errno);
        return;
    }
    termios mode = mode_for(target);
    set_mode(mode);
    // As the driver keeps it, which may differ in bits it does not support.
    if (tcgetattr(terminal.fd, &modes.ours) != 0)
        modes.ours = mode;
    modes.ours_set = true;
    terminal.state = target;
}

void move_terminal_now(int target)
{
    // SIGTTOU too, where its handler moves the terminal (as PID 1).
    sigset_t blocked = terminal_signals();
    sigaddset(&blocked, SIGTTOU);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    move_terminal(target);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

bool sends_utf8()
{
    return (modes.found.c_iflag & IUTF8) != 0;
}

} // namespace tty
