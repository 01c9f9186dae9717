// The processors this program may run on, and giving one up for a moment.
// The loop polls for datagrams only where that cannot take a processor from
// another program that is ready to run: the controller it answers is often
// on the same machine. Implemented once per platform, chosen by CMake:
// processor_linux.cpp or processor_win.cpp. Nothing here prints.
#pragma once

// How many processors this process may run on now (its affinity, which
// taskset, a container's cpuset or a service manager may narrow); 1 when
// the system does not say.
int usable_processors();

// Lets another thread that is ready to run on this processor run first;
// returns at once when there is none.
void yield_processor();
