// Internal to the POSIX console: what a PID namespace changes for its job
// control.
// - The foreground: in a PID namespace whose process-group leader is outside
//   it (`unshare -pf prog &` from a shell, and sandboxes started so),
//   getpgrp() returns 0, and so does tcgetpgrp() for every group the
//   namespace cannot see, the shell's included: whether the job is in front
//   must then be found another way (hidden_group_front).
// - The stops: as PID 1 of a PID namespace the kernel drops every stop
//   signal at its default that comes from inside it, so the stop handler
//   (signals_posix.cpp) stops by waiting instead, and catches SIGTTOU too.
//
// Rule: hidden_group_open and hidden_group_front are called only where
// getpgrp() returned 0. Every function here but hidden_group_open is
// async-signal-safe (move_terminal and the stop handler call them from the
// handlers).
//
// Two sources, chosen by CMake: pid_namespace_linux.cpp where the system has
// PID namespaces, pid_namespace_none.cpp (no group is ever hidden, no stop
// is dropped) elsewhere.
#pragma once

#include <sys/types.h>

// Opens what hidden_group_front needs. Call once, with the terminal open.
void hidden_group_open();

// Whether this job is the terminal's foreground job, where its process
// group cannot be seen: 1 in front, 0 in the background (also when it cannot
// be told).
int hidden_group_front();

// True where the kernel drops the stop signals this process raises itself
// (PID 1 of a namespace): SIGTTOU then gets the stop handler too, or a write
// stopped by `stty tostop` would be retried for ever.
bool own_stops_dropped();

// True where a stop by sig must be made by waiting (wait_as_stopped), as the
// kernel would drop it; own_group is getpgrp() as found at start.
bool stops_by_waiting(int sig, pid_t own_group);

// The stop the kernel will not make: returns on SIGCONT.
void wait_as_stopped();
