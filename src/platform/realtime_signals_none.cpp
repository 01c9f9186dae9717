// The realtime signals (realtime_signals.h) where the system has none:
// nothing to add.
#include "realtime_signals.h"

void add_realtime_signals(sigset_t*) {}
