// Internal to the POSIX console: what a PID namespace changes for its job
// control. In a PID namespace whose process-group leader is outside it
// (`unshare -pf prog &` from a shell, and sandboxes started so), getpgrp()
// returns 0, and so does tcgetpgrp() for every group the namespace cannot
// see, the shell's included: whether the job is in front must then be found
// another way.
//
// Rule: both calls are made only where getpgrp() returned 0, and
// hidden_group_front is async-signal-safe (move_terminal calls it from the
// handlers).
//
// One source, pid_namespace_linux.cpp, built where the system has PID
// namespaces; the stops that the kernel drops for PID 1 (signals_linux.cpp)
// belong here too.
#pragma once

// Opens what hidden_group_front needs. Call once, with the terminal open.
void hidden_group_open();

// Whether this job is the terminal's foreground job, where its process
// group cannot be seen: 1 in front, 0 in the background (also when it cannot
// be told).
int hidden_group_front();
