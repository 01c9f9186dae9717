// The ways out of the process that can come at once: console control events
// on Windows, each on a thread of its own (Ctrl+C, then the window closed).
//
// Rule: only the first writes the held lines out; each later one waits
// until the first is done before it lets the process end, so that the lines
// are neither written twice nor cut short by an end under the first's write.
//
// Relies on a lock-free atomic and on out_clock_ms and out_pause of
// line_output.h; no call of its own, so it is built and checked everywhere.
#pragma once

// True for the first caller only, which calls way_out_done when finished.
bool way_out_take();
void way_out_done();

// For a later caller: waits until the first is done, or deadline_ms passes
// (on out_clock_ms); returns whether the first is done.
bool way_out_wait(long long deadline_ms);
