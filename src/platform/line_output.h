// Line output, the same on every platform: console_printf and console_flush
// of console.h over a fixed buffer of whole lines, and the way out of a
// fatal event that writes what it can of them in bounded time.
//
// Only whole lines ever leave the buffer, and no line is ever cut:
// - to a pipe, lines go in pieces of at most out_pipe_atomic() bytes that end
//   at a line end, which the system writes whole or not at all (and which a
//   fatal signal can therefore interrupt without cutting one);
// - to anything else (a terminal, a file), all whole lines go in one write,
//   and after a partial write the rest is written on; when a fatal event
//   stops the flush, only the rest of the line in hand is finished.
// Output that cannot take more at the moment (O_NONBLOCK) is waited for. A
// full device, a file at its size limit or a reader gone loses the lines:
// nothing is kept to retry.
//
// The platform supplies the primitives declared at the end, and calls
// line_output_open from console_open.
#pragma once

enum class out_sink { terminal, pipe, other };

// Called once from console_open, with what standard output is.
void line_output_open(out_sink sink);

// True when standard output is a terminal (a console on Windows).
bool line_output_is_terminal();

// The way out of a fatal event, in two steps. line_output_claim takes the
// output for good, after asking a flush under way to stop at the end of its
// current line; it returns false when it cannot have it: a flush is under
// way and this call cannot wait for it (a signal handler that interrupted it
// on the same thread: that flush then stops at a line end and calls
// out_flush_stopped), or, with can_wait (another thread), the flush did not
// stop by deadline_ms (on out_clock_ms). After a claim no flush writes
// anything again. line_output_write_held then writes the whole lines still
// held, giving up at the deadline; whatever is not written by then is lost.
bool line_output_claim(long long deadline_ms, bool can_wait);
void line_output_write_held();

// Both steps, when the claim succeeds; returns whether it did.
bool line_output_emergency(long long deadline_ms, bool can_wait);

// Asks a flush under way to stop at the end of its current line. Safe in a
// signal handler.
void line_output_request_stop(long long deadline_ms);

// ---- supplied by the platform ----------------------------------------------

// What out_write reports instead of a byte count.
inline constexpr int out_again = -1;        // nothing taken now: wait, then retry
inline constexpr int out_failed = -2;       // cannot take it: the lines are lost
inline constexpr int out_interrupted = -3;  // a signal came: look, then retry

// The largest write to a pipe that the system makes whole or not at all.
int out_pipe_atomic();

// Writes up to len bytes of data to standard output; returns how many were
// taken (at least 1), or one of the values above.
int out_write(const char* data, int len);

// Waits until standard output can take more, at most timeout_ms (-1: no
// limit). Returns early on a signal.
void out_wait(int timeout_ms);

// Milliseconds on a monotonic clock. Safe in a signal handler.
long long out_clock_ms();

// Lets another thread's flush go on for about a millisecond.
void out_pause();

// Called by a flush that stopped because line_output_request_stop asked it
// to, once its current line is finished (the process is on its way out).
void out_flush_stopped();

// A limit of the system's on the size of the file that standard output
// writes (RLIMIT_FSIZE), met like a full disk: the lines that would cross it
// are lost whole, and none is cut at it. out_limit_open, called once by
// line_output_open, learns whether one applies; out_room then says how many
// bytes standard output can still take before it, or -1 when none applies.
// out_room is safe in a signal handler.
void out_limit_open();
long long out_room();
