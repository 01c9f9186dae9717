// The realtime signals (realtime_signals.h) on Linux: SIGRTMIN..SIGRTMAX,
// whose bounds the C library gives at run time (it keeps a few for itself).
//
// Relies on SIGRTMIN and SIGRTMAX in <csignal>.
#include "realtime_signals.h"

void add_realtime_signals(sigset_t* set)
{
    for (int sig = SIGRTMIN; sig <= SIGRTMAX; ++sig)
        sigaddset(set, sig);
}
