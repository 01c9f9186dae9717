// Internal to the POSIX console: what its four files share, and nothing
// else; included by them only.
// - terminal_mode_posix.cpp: the controlling terminal and the one routine
//   that changes its mode, move_terminal;
// - signals_linux.cpp: every signal handler, the ticker, and death by a
//   fatal signal;
// - line_output_posix.cpp: the line output's primitives on descriptor 1;
// - console_posix.cpp: console.h itself (open, close, idle, the key test, the
//   key read), which sets the others up in order.
//
// Rule: handlers read and write the shared variables below at any time, so
// each is a volatile sig_atomic_t, but for tty_fd and own_group, which
// open_terminal sets once before the terminal's own handlers are installed;
// the main program writes them only with the terminal signals blocked.
// Relies on POSIX signals and <sys/types.h>.
#pragma once

#include "line_output.h"

#include <csignal>
#include <sys/types.h>

namespace tty {

// ---- terminal_mode_posix.cpp --------------------------------------------------

enum terminal_state : int { not_ours, run_mode, final_read_mode, closed };

extern int tty_fd;                            // the controlling terminal, -1 for none
extern pid_t own_group;                       // 0: led from outside our PID namespace
extern volatile std::sig_atomic_t state;      // where the terminal is now
extern volatile std::sig_atomic_t wanted;     // our mode, for when it is ours
// Set when the terminal was closed because a call it needs was refused, not
// because it hung up: its keyboard is there but cannot be used.
extern volatile std::sig_atomic_t keyboard_refused;

// True when error, from a failed call on the terminal, says that it has hung
// up or is no longer our controlling terminal; any other error is the call
// refused.
bool terminal_gone(int error);

// True for our own modes (run_mode, final_read_mode).
bool ours(int s);

// Opens the controlling terminal as /dev/tty; false when there is none (or
// it is no terminal): then state stays closed.
bool open_terminal();

// Whether this job is the terminal's foreground job: 1 in front, 0 in the
// background, -1 when the terminal is hung up or no longer ours. The one
// place that decides it, also where the process group cannot be seen (see
// terminal_mode_posix.cpp). Async-signal-safe.
int terminal_front();

// The one routine that changes the terminal's mode; see
// terminal_mode_posix.cpp. Call with terminal_signals blocked, or use
// move_terminal_now, which blocks them around it.
void move_terminal(int target);
void move_terminal_now(int target);

// True when the terminal, as found, sends a character as its UTF-8 bytes
// (IUTF8), not as one byte per character.
bool sends_utf8();

// ---- signals_linux.cpp --------------------------------------------------------

// The signals whose handlers touch the terminal mode or the output: each of
// those handlers blocks all of them, and the main program blocks them while
// it moves the terminal itself.
extern sigset_t terminal_signals;

// Set when a key may have come (SIGIO, or after a stop or a continue);
// cleared by the key test before it looks.
extern volatile std::sig_atomic_t key_signalled;

// Fills terminal_signals and gives every fatal signal still at its default
// its handler. Call before the terminal is opened.
void open_signals();

// What the keyboard's signals give the console.
enum class keyboard_signals {
    all,               // every handler in place, input raising SIGIO
    no_input_signal,   // the same, but input raises no signal: look by the clock
    refused,           // a handler that gives the terminal back could not be had
                       // (sigaction refused, now or by open_signals)
};

// The keyboard's own signals, once the terminal is open: SIGTTIN ignored
// (where at its default; SIGTTOU is left as found, and blocked only around
// the program's own mode changes and from a fatal signal on), the stop, continue and input handlers,
// and SIGIO and SIGCONT unblocked.
keyboard_signals take_keyboard_signals();

// Puts every handler installed back to the default action, SIGIO's aside
// (the terminal no longer raises it). Call with terminal_signals blocked.
void close_signals();

// The end of a fatal signal that landed in a flush: called once that flush
// has stopped at a line end.
[[noreturn]] void die_by_deferred_signal();

// ---- line_output_posix.cpp ----------------------------------------------------

// What descriptor 1 is, for line_output_open.
out_sink standard_output_sink();

} // namespace tty
