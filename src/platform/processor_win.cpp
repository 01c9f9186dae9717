// Processors on Windows: GetProcessAffinityMask for the processors of this
// process's group that it may use, and SwitchToThread, which runs another
// thread that is ready on this processor, if any, and otherwise returns at
// once.
#include "processor.h"

#include <windows.h>

int usable_processors()
{
    DWORD_PTR process_mask = 0;
    DWORD_PTR system_mask = 0;
    if (!GetProcessAffinityMask(GetCurrentProcess(), &process_mask, &system_mask))
        return 1;
    int count = 0;
    for (; process_mask != 0; process_mask &= process_mask - 1)
        ++count;
    return count > 0 ? count : 1;
}

void yield_processor()
{
    SwitchToThread();
}
