// The controlling terminal's mode on Linux: termios (tcgetattr, tcsetattr
// with TCSANOW) and whether this job is the terminal's foreground job
// (terminal_front: tcgetpgrp, or a zero-byte read where the process group
// cannot be seen).
//
// The mode has one owner, move_terminal, and four states: not ours (the
// shell's mode; also while a background job), the run mode, the mode of the
// final key read, and closed (given back for good, or hung up). The run mode
// is ICANON and ECHO off (one key press seen at once, not echoed), ICRNL,
// INLCR and IGNCR off (Enter stays 13 even when typed while the program is
// busy), IXON off (Ctrl+S and Ctrl+Q are keys, 19 and 17: flow control would
// stop the output, and with it every answer, until Ctrl+Q), ISIG on whatever
// was found (Ctrl+C and Ctrl+Z are signals even on a terminal left raw or
// `stty -isig` by another program), OPOST untouched. For the final read ISIG and
// IEXTEN are off too, so that Ctrl+C arrives as 3. Modes are applied with
// TCSANOW: TCSAFLUSH would throw away keys typed ahead. tcsetattr is called
// only while this job is the terminal's foreground job at that moment
// (terminal_front), or to give back a terminal still exactly in our mode
// just after the job lost the foreground while ours (see move_terminal), and
// with SIGTTOU blocked around the call alone: a job
// put in the background in between must neither stop with the terminal half
// given back nor, as PID 1 of a namespace (whose own stop signals the kernel
// drops), retry the call for ever. Everywhere else SIGTTOU acts as for any
// program: with `stty tostop` a background job's first line stops it.
//
// The foreground: where this process group can be seen (getpgrp() is not 0)
// it is the terminal's foreground group or not. In a PID namespace whose
// process-group leader is outside it (`unshare -pf prog &` from a shell,
// and sandboxes started so), getpgrp() returns 0 and so does tcgetpgrp() for
// every group the namespace cannot see, the shell's included: there a
// zero-byte read of the terminal decides, which (SIGTTIN being ignored)
// fails with EIO in the background and returns 0 in front. It reads through
// a non-blocking descriptor of its own, as another reader in the same job (a
// pager waiting for its key) holds the terminal's read lock: EAGAIN then
// means the read got past the job check, so in front too.
//
// The terminal may be shared: a pager in the same pipeline, or `watch`, sets
// its own mode while this program runs. The mode found when the terminal is
// taken is put back when it is given back, but only while the terminal is
// still in the mode this program set; a mode some other program set
// meanwhile is left as it is. Taking the terminal again (after a stop, or for
// the final read) finds it anew when it is no longer in our mode.
//
// `state` is where the terminal is; `wanted` is the mode of ours to take it
// in whenever it is ours to take (the last of our modes asked for):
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
// The one rule: move_terminal runs with the terminal signals blocked, so
// that it never interrupts itself. The stop, continue and fatal handlers
// call it (each blocks the others); the main program calls
// move_terminal_now. It uses only calls that are async-signal-safe
// (tcgetpgrp, read, sigprocmask, tcgetattr, tcsetattr) and the state above,
// so a handler may call it.
//
// A terminal whose calls fail is closed for good. keyboard_refused tells a
// call refused (a seccomp filter: ENOSYS, EPERM, ...) from a terminal hung up
// or no longer ours (EIO, ENOTTY, ENXIO), so that the console can say so.
#include "tty_posix.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace tty {

int tty_fd = -1;
pid_t own_group;
volatile std::sig_atomic_t state = closed;   // until open_terminal finds one
volatile std::sig_atomic_t wanted = run_mode;
volatile std::sig_atomic_t keyboard_refused;

namespace {

int front_probe_fd = -1;                     // non-blocking, where the group is not seen
termios saved_mode;                          // as found when taken
termios mode_set;                            // ours, as the terminal keeps it
bool mode_was_set;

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
    tcsetattr(tty_fd, TCSANOW, &mode);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

// Closes the terminal for good after a call on it failed with error.
void give_up(int error)
{
    if (!terminal_gone(error))
        keyboard_refused = 1;
    state = closed;
}

} // namespace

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
    tty_fd = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty_fd < 0)
        return false;
    termios probe{};
    if (tcgetattr(tty_fd, &probe) != 0) {
        give_up(errno);
        close(tty_fd);
        tty_fd = -1;
        return false;
    }
    own_group = getpgrp();
    if (own_group == 0)
        front_probe_fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    state = not_ours;
    return true;
}

int terminal_front()
{
    pid_t group = tcgetpgrp(tty_fd);
    if (group < 0)
        return -1;
    if (own_group != 0 || group != 0)
        return group == own_group ? 1 : 0;
    if (front_probe_fd < 0)
        return 0;
    char none;
    return read(front_probe_fd, &none, 0) == 0 || errno == EAGAIN ? 1 : 0;
}

// target is not_ours to give the terminal back, closed to give it back for
// good, or one of our modes to take it (or keep it) in that mode. While
// another process group is in the foreground the terminal is the shell's and
// simply not ours any more: nothing is written then, save the mode found put
// back over our own when the job has just lost the foreground while ours.
// A mode that another program has set since ours is never put back over.
void move_terminal(int target)
{
    if (state == closed)
        return;
    if (ours(target))
        wanted = target;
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
        if (in_our_mode || (!foreground && ours(state) && still_in_our_mode()))
            set_mode(saved_mode);
        state = target;
        return;
    }
    if (!foreground) {
        state = not_ours;
        return;
    }
    if (!in_our_mode && tcgetattr(tty_fd, &saved_mode) != 0) {
        give_up(errno);
        return;
    }
    termios mode = mode_for(target);
    set_mode(mode);
    // As the driver keeps it, which may differ in bits it does not support.
    if (tcgetattr(tty_fd, &mode_set) != 0)
        mode_set = mode;
    mode_was_set = true;
    state = target;
}

void move_terminal_now(int target)
{
    // SIGTTOU too, where its handler moves the terminal (as PID 1).
    sigset_t blocked = terminal_signals;
    sigaddset(&blocked, SIGTTOU);
    sigset_t previous;
    sigprocmask(SIG_BLOCK, &blocked, &previous);
    move_terminal(target);
    sigprocmask(SIG_SETMASK, &previous, nullptr);
}

bool sends_utf8()
{
    return (saved_mode.c_iflag & IUTF8) != 0;
}

} // namespace tty
