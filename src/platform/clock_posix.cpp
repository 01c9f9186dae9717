// The monotonic clock on POSIX systems (clock.h): clock_gettime with
// CLOCK_MONOTONIC, which Linux answers in user space (the vDSO), so that
// reading it costs no system call there. clock_gettime never sets errno on
// success. Relies on POSIX timers' clock_gettime alone.
#include "clock.h"

#include <time.h>

long long clock_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
