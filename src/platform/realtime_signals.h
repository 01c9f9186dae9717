// The realtime signals (SIGRTMIN..SIGRTMAX), where the system has them:
// their default action ends the process, so the POSIX console's fatal
// signals (signals_posix.cpp) include them.
//
// Rule: called at start, outside any handler.
//
// Two sources, chosen by CMake: realtime_signals_linux.cpp where <csignal>
// has SIGRTMIN, realtime_signals_none.cpp (adds nothing) elsewhere.
#pragma once

#include <csignal>

// Adds every realtime signal to set.
void add_realtime_signals(sigset_t* set);
