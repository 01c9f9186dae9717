// Processors on Linux: sched_yield(2), which under the fair scheduler lets a
// runnable task of the same CPU go first and otherwise returns at once.
#include "processor.h"

#include <sched.h>

void yield_processor()
{
    sched_yield();
}
