// The clock short times are taken with: monotonic, never set back, and
// unaffected by changes to the time of day.
//
// Rule: reading it leaves the last error number as it was, and costs no
// system call where the system can help it (the loop reads it per batch).
//
// One source per platform, chosen by CMake: clock_posix.cpp
// (CLOCK_MONOTONIC) or clock_win.cpp (the performance counter).
#pragma once

// Microseconds since a fixed point of the system's choosing. Leaves the last
// error number as it was: a caller may ask the time between a socket call
// and reading why it failed.
long long clock_us();
