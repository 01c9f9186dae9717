// The ticker (ticker.h) on Linux: a POSIX timer made at start
// (timer_create) and armed from a handler with timer_settime, which is on
// the list of async-signal-safe calls (setitimer is not).
//
// Rule: where the timer cannot be made, alarm(2) breaks a blocked write
// after a second instead, as ticker_posix.cpp does.
//
// Relies on timer_create with SIGEV_SIGNAL on CLOCK_MONOTONIC; CMake builds
// it where the system has it.
#include "ticker.h"

#include <csignal>
#include <ctime>
#include <unistd.h>

namespace {

// How often a write blocked after a fatal signal is broken off.
constexpr long emergency_tick_ns = 10L * 1000 * 1000;

// Made at start, as timer_create is not safe in a handler, and armed only by
// a fatal signal.
struct {
    timer_t timer;
    bool made;
} ticker;

} // namespace

void ticker_open()
{
    sigevent on_expiry{};
    on_expiry.sigev_notify = SIGEV_SIGNAL;
    on_expiry.sigev_signo = SIGALRM;
    ticker.made = timer_create(CLOCK_MONOTONIC, &on_expiry, &ticker.timer) == 0;
}

void ticker_arm()
{
    if (ticker.made) {
        itimerspec every{{0, emergency_tick_ns}, {0, emergency_tick_ns}};
        timer_settime(ticker.timer, 0, &every, nullptr);
    } else {
        alarm(1);
    }
}

void ticker_disarm()
{
    if (ticker.made) {
        itimerspec off{};
        timer_settime(ticker.timer, 0, &off, nullptr);
    } else {
        alarm(0);
    }
}
