// Giving the processor up for a moment. The loop yields between the looks
// of its poll, so that a program ready to run on the same processor (the
// controller it answers is often on the same machine) runs first.
// Implemented once per platform, chosen by CMake: processor_linux.cpp or
// processor_win.cpp. Nothing here prints.
#pragma once

// Lets another thread that is ready to run on this processor run first;
// returns at once when there is none.
void yield_processor();
