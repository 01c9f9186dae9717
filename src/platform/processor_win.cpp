// Processors on Windows: SwitchToThread, which runs another thread that is
// ready on this processor, if any, and otherwise returns at once.
#include "processor.h"

#include <windows.h>

void yield_processor()
{
    SwitchToThread();
}
