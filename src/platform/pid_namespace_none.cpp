// What a PID namespace changes for the console's job control
// (pid_namespace.h), where the system has no PID namespaces: nothing. No
// process group is hidden (getpgrp() is never 0, so the first two are never
// called) and the kernel drops no stop of the program's own.
#include "pid_namespace.h"

void hidden_group_open() {}

int hidden_group_front()
{
    return 0;
}

bool own_stops_dropped()
{
    return false;
}

bool stops_by_waiting(int, pid_t)
{
    return false;
}

// Never called: stops_by_waiting is false.
void wait_as_stopped() {}
