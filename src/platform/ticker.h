// The ticker of the POSIX console's fatal signals (signals_posix.cpp): once
// armed, SIGALRM again and again, so that a write blocked on a stalled
// reader is broken off and the lines held after a fatal signal meet their
// deadline.
//
// Rule: ticker_open is called once at start, outside any handler (making a
// timer is not async-signal-safe); ticker_arm and ticker_disarm are safe in
// a signal handler, and the fatal handler calls them. SIGALRM's handler and
// mask are the caller's.
//
// Two sources, chosen by CMake: ticker_linux.cpp (timer_create, every 10 ms)
// where the system has POSIX timers, ticker_posix.cpp (alarm(2), after a
// second) elsewhere.
#pragma once

// Makes what the ticker needs.
void ticker_open();

// Starts the ticks: SIGALRM from now on, until ticker_disarm.
void ticker_arm();

// Stops them.
void ticker_disarm();
