// Processors on Linux: sched_getaffinity(2) for the CPUs this process may
// use (narrowed by taskset, cpusets, or a service manager's CPUAffinity), and
// sched_yield(2), which under the fair scheduler lets a runnable task of the
// same CPU go first and otherwise returns at once.
#include "processor.h"

#include <sched.h>

int usable_processors()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0)
        return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? count : 1;
}

void yield_processor()
{
    sched_yield();
}
