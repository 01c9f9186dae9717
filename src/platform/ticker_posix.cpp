// The ticker (ticker.h) where the system has no POSIX timers: alarm(2),
// which is async-signal-safe, breaks a blocked write after a second (not
// every 10 ms as ticker_linux.cpp does), so that a fatal signal's lines may
// take that long before the deadline is seen.
//
// Relies on alarm(2) alone.
#include "ticker.h"

#include <unistd.h>

void ticker_open() {}

void ticker_arm()
{
    alarm(1);
}

void ticker_disarm()
{
    alarm(0);
}
