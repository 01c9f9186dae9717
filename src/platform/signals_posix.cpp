// The console's signals on POSIX systems: sigaction, sigprocmask, raise.
// Every handler is here; a review of signal safety reads this file, the
// ticker (ticker.h), what a PID namespace changes (pid_namespace.h) and
// move_terminal (terminal_mode_posix.cpp), which the handlers call.
//
// Fatal signals: every signal whose default action ends the process, and
// that is at its default at start, gets a handler that writes out the whole
// lines held, gives the terminal back and dies by the same signal, with
// SIGTTOU and SIGTSTP blocked from then on (block_own_stops). If it
// lands in a flush, the flush stops at its current line end and does that
// itself (out_flush_stopped, then die_by_deferred_signal); a ticker (SIGALRM
// every 10 ms, or after a second where the system has no POSIX timers: see
// ticker.h) then breaks any write blocked on a stalled reader, and whatever
// is not written 50 ms after the signal is lost.
//
// Stop and continue: SIGTSTP gives the terminal back before stopping, and
// SIGCONT takes it again in the mode wanted, if the job is in front. As PID
// 1 of a PID namespace, where the kernel drops the program's own stop
// signals, the stop is made by waiting for SIGCONT (pid_namespace.h); a
// terminal found hung up when that wait ends ends the run as SIGHUP does,
// which the kernel sends any other process stopped so but not PID 1. Both
// run without SA_RESTART, so that a receive blocked without limit returns to
// the loop when the job goes to the background. SIGIO (input on the
// terminal, O_ASYNC) only raises key_signalled.
//
// Every handler that touches the terminal or the output blocks all of
// terminal_signals while it runs, so none lands in another's move_terminal.
// All of these are disarmed in console_close (close_signals).
//
// sigaction itself may be refused (a seccomp filter): then the handlers that
// give the terminal back are missing, and take_keyboard_signals says so, so
// that the terminal's mode is never changed; SIGIO's handler alone missing
// only means that input raises no signal.
//
// Rule: what a handler calls is async-signal-safe. The state is this file's
// alone; of the functions the other files call (tty_posix.h),
// terminal_signals, key_signalled and set_key_signalled read or write one
// variable and nothing else, and die_by_deferred_signal runs from a flush,
// so all four are safe in a handler; open_signals, take_keyboard_signals and
// close_signals are not.
//
// Relies on POSIX sigaction, sigprocmask and raise, and on the
// uc_sigmask of <ucontext.h> (the mask a handler returns to); where the
// system lacks a timer, the realtime signals or PID namespaces, CMake chooses
// the other source behind ticker.h, realtime_signals.h or pid_namespace.h.
#include "tty_posix.h"

#include "pid_namespace.h"
#include "realtime_signals.h"
#include "ticker.h"

#include <cerrno>
#include <ucontext.h>
#include <unistd.h>

namespace tty {

namespace {

// How long after a fatal signal the lines still held may take to write.
constexpr int emergency_write_ms = 50;

// What the console reads through terminal_signals and key_signalled.
sigset_t terminal_set;                       // filled by open_signals alone
volatile std::sig_atomic_t key_flag = 1;     // a key may have come

sigset_t installed;                          // handlers to disarm at close
bool handlers_refused;                       // a sigaction call was refused

volatile std::sig_atomic_t deferred_signal;  // fatal, landed in a flush
volatile std::sig_atomic_t dying;
long long fatal_deadline_ms;

// Gives sig its handler; false when the system refuses.
bool install(int sig, void (*handler)(int), int flags)
{
    struct sigaction action{};
    action.sa_handler = handler;
    action.sa_flags = flags;
    action.sa_mask = terminal_set;
    if (sigaction(sig, &action, nullptr) != 0)
        return false;
    sigaddset(&installed, sig);
    return true;
}

// The same for a handler that gives the terminal back: a refusal is noted.
void install_needed(int sig, void (*handler)(int), int flags)
{
    if (!install(sig, handler, flags))
        handlers_refused = true;
}

// Whether sig is at its default action. Where the system will not even say,
// no handler of the program's can be had either: the refusal is noted.
bool at_default(int sig)
{
    struct sigaction current{};
    if (sigaction(sig, nullptr, &current) != 0) {
        handlers_refused = true;
        return false;
    }
    return current.sa_handler == SIG_DFL;
}

void on_tick(int) {}

// From a fatal signal on: SIGALRM from the ticker (ticker.h), without
// SA_RESTART, so that no write blocks past the deadline.
void arm_ticker()
{
    struct sigaction action{};
    action.sa_handler = on_tick;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);
    ticker_arm();
    sigset_t alarm_set;
    sigemptyset(&alarm_set);
    sigaddset(&alarm_set, SIGALRM);
    sigprocmask(SIG_UNBLOCK, &alarm_set, nullptr);
}

// Raises sig at its default action, unblocked inside the handler that runs
// for it: the process ends or stops as if no handler were there.
void raise_by_default(int sig)
{
    signal(sig, SIG_DFL);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_UNBLOCK, &set, nullptr);
    raise(sig);
}

// The end of a fatal signal: the lines out (as far as the deadline allows),
// the terminal back, then death by the signal's own default action, so that
// the exit status tells what happened.
[[noreturn]] void die_by(int sig)
{
    dying = 1;
    line_output_emergency(fatal_deadline_ms, false);
    if (terminal_fd() >= 0)
        move_terminal(closed);
    ticker_disarm();
    raise_by_default(sig);
    _exit(128 + sig);
}

// From a fatal signal on the program no longer stops of its own accord:
// SIGTTOU and SIGTSTP blocked (SIGTTOU blocked lets a write through from the
// background even with `stty tostop`), so that the lines held go out and the
// 50 ms are not spent stopped. For the handler itself sa_mask blocks them;
// where a flush is left to finish its line, the mask it returns to does.
void block_own_stops(sigset_t* set)
{
    sigaddset(set, SIGTTOU);
    sigaddset(set, SIGTSTP);
}

void on_fatal_signal(int sig, siginfo_t*, void* context)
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
    block_own_stops(&static_cast<ucontext_t*>(context)->uc_sigmask);
    deferred_signal = sig;
    errno = saved_errno;
}

// Gives sig the fatal handler, which blocks the terminal signals and the
// program's own stops while it runs.
void install_fatal(int sig)
{
    struct sigaction action{};
    action.sa_sigaction = on_fatal_signal;
    action.sa_flags = SA_SIGINFO;
    action.sa_mask = terminal_set;
    block_own_stops(&action.sa_mask);
    if (sigaction(sig, &action, nullptr) != 0) {
        handlers_refused = true;
        return;
    }
    sigaddset(&installed, sig);
}

void on_input_signal(int)
{
    key_flag = 1;
}

void on_continue_signal(int)
{
    int saved_errno = errno;
    move_terminal(wanted());
    key_flag = 1;   // a key may have come meanwhile
    errno = saved_errno;
}

// True when the terminal hung up while the job was stopped: its calls then
// fail with EIO.
bool hung_up()
{
    return terminal_fd() >= 0 && tcgetpgrp(terminal_fd()) < 0 && errno == EIO;
}

void on_stop_signal(int sig)
{
    int saved_errno = errno;
    move_terminal(not_ours);
    if (stops_by_waiting(sig, own_group())) {
        wait_as_stopped();
        // Continued because the terminal hung up and the job was left
        // stopped with no shell (dash sends its stopped jobs nothing): the
        // kernel sends such a job SIGHUP, then SIGCONT, but PID 1 gets the
        // SIGCONT alone. The SIGHUP is raised here, to end the run once this
        // handler returns, as it ends any other program so stopped; where
        // SIGHUP was ignored at start (nohup) the run goes on.
        if (sigismember(&installed, SIGHUP) == 1 && hung_up())
            raise(SIGHUP);
    } else {
        raise_by_default(sig);
    }
    // Continued, or never stopped at all (an orphaned process group ignores
    // Ctrl+Z): take the terminal back if it is ours again. A second stop
    // signal waits until that is done, so that it never lands in the middle
    // of it (until here it stops the program with the terminal given back).
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, sig);
    sigprocmask(SIG_BLOCK, &set, nullptr);
    install(sig, on_stop_signal, 0);
    move_terminal(wanted());
    key_flag = 1;
    errno = saved_errno;
}

// Every signal whose default action ends the process, the realtime ones too
// where the system has them. SIGIO is the key signal, handled on its own.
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
    add_realtime_signals(set);
}

} // namespace

const sigset_t& terminal_signals()
{
    return terminal_set;
}

bool key_signalled()
{
    return key_flag != 0;
}

void set_key_signalled(bool on)
{
    key_flag = on ? 1 : 0;
}

void open_signals()
{
    sigemptyset(&installed);
    sigemptyset(&terminal_set);
    add_fatal_signals(&terminal_set);
    sigaddset(&terminal_set, SIGTSTP);
    sigaddset(&terminal_set, SIGCONT);
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGTSTP && sig != SIGCONT && sigismember(&terminal_set, sig) == 1 &&
            at_default(sig))
            install_fatal(sig);
    // A parent may leave signals blocked across exec (some supervisors and
    // language runtimes do). Those whose handlers are ours now are unblocked,
    // so that Ctrl+C and SIGTERM end the run as they always do; ignored ones
    // stay ignored.
    sigprocmask(SIG_UNBLOCK, &installed, nullptr);

    ticker_open();
}

keyboard_signals take_keyboard_signals()
{
    // SIGTTOU keeps its default (stty tostop stops a background job's
    // output); the mode changes block it themselves. As PID 1 of a namespace
    // its stop is carried out by the handler, or the write would be retried
    // for ever.
    if (at_default(SIGTTIN) && signal(SIGTTIN, SIG_IGN) == SIG_ERR)
        handlers_refused = true;
    if (at_default(SIGTSTP))
        install_needed(SIGTSTP, on_stop_signal, 0);
    if (own_stops_dropped() && at_default(SIGTTOU))
        install_needed(SIGTTOU, on_stop_signal, 0);
    install_needed(SIGCONT, on_continue_signal, 0);
    bool input = install(SIGIO, on_input_signal, SA_RESTART);
    // A parent may leave signals blocked across exec: the keyboard's own
    // (SIGIO, SIGCONT, and SIGTSTP where it is ours) are unblocked too.
    bool unblocked = sigprocmask(SIG_UNBLOCK, &installed, nullptr) == 0;
    if (handlers_refused)
        return keyboard_signals::refused;
    return input && unblocked ? keyboard_signals::all : keyboard_signals::no_input_signal;
}

void close_signals()
{
    // Nothing is left to put back: the default actions apply from here on.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGIO && sigismember(&installed, sig) == 1)
            signal(sig, SIG_DFL);
}

void die_by_deferred_signal()
{
    sigset_t blocked = terminal_set;
    block_own_stops(&blocked);
    sigprocmask(SIG_BLOCK, &blocked, nullptr);
    arm_ticker();
    die_by(deferred_signal);
}

} // namespace tty
