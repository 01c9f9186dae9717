// The monotonic clock on Linux: clock_gettime(CLOCK_MONOTONIC), answered in
// user space through the vDSO, so reading it costs no system call.
#include "clock.h"

#include <time.h>

long long clock_us()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}
