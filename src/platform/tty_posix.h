// Internal to the POSIX console: what its four files share, and nothing
// else; included by them only.
// - terminal_mode_posix.cpp: the controlling terminal and the one routine
//   that changes its mode, move_terminal;
// - signals_posix.cpp: every signal handler, and death by a fatal signal;
// - line_output_posix.cpp: the line output's primitives on descriptor 1;
// - console_posix.cpp: console.h itself (open, close, idle, the key test, the
//   key read), which sets the others up in order.
//
// Rule: no variable is shared; each file keeps its own state and gives it
// out through the functions below. Handlers read and write some of it at
// any time: that state is a volatile sig_atomic_t in its file, and the
// functions marked "safe in a handler" read or write it and nothing else
// (no lock, no allocation). terminal_fd and own_group are set once by
// open_terminal, before the terminal's own handlers are installed, and
// terminal_signals once by open_signals, before any handler.
// Relies on POSIX signals and <sys/types.h>.
#pragma once

#include "line_output.h"

#include <csignal>
#include <sys/types.h>

namespace tty {

// ---- terminal_mode_posix.cpp --------------------------------------------------

enum terminal_state : int { not_ours, run_mode, final_read_mode, closed };

// The controlling terminal, -1 for none. Safe in a handler.
int terminal_fd();

// Our process group as found at start; 0: led from outside our PID
// namespace. Safe in a handler.
pid_t own_group();

// Where the terminal is now (a terminal_state); set_state(closed) gives it
// up for good. Safe in a handler.
int state();
void set_state(int s);

// Our mode, for when the terminal is ours. Safe in a handler.
int wanted();

// True when the terminal was closed because a call it needs was refused, not
// because it hung up: its keyboard is there but cannot be used. Safe in a
// handler.
bool keyboard_refused();
void set_keyboard_refused();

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

// ---- signals_posix.cpp --------------------------------------------------------

// The signals whose handlers touch the terminal mode or the output: each of
// those handlers blocks all of them, and the main program blocks them while
// it moves the terminal itself. Filled by open_signals. Safe in a handler.
const sigset_t& terminal_signals();

// True when a key may have come (SIGIO, or after a stop or a continue);
// cleared by the key test before it looks. Safe in a handler.
bool key_signalled();
void set_key_signalled(bool on);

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
