// What a PID namespace changes for the console's job control, on Linux
// (pid_namespace.h): the foreground of a job whose process group is hidden,
// and the stops the kernel drops for PID 1.
//
// Rules:
// - A zero-byte read of the terminal decides the foreground, which (SIGTTIN
//   being ignored) fails with EIO in the background and returns 0 in front.
//   It reads through a non-blocking descriptor of its own, as another reader
//   in the same job (a pager waiting for its key) holds the terminal's read
//   lock: EAGAIN then means that the read got past the job check, so in front
//   too.
// - A stop made by waiting is one the kernel would otherwise make: nothing
//   served and nothing written until SIGCONT, every other signal held.
//
// Relies on open(2) and read(2) of /dev/tty, getpid(2) and sigsuspend(2);
// CMake builds it where <sched.h> has CLONE_NEWPID.
#include "pid_namespace.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int probe_fd = -1;   // non-blocking, on the controlling terminal

} // namespace

void hidden_group_open()
{
    probe_fd = open("/dev/tty", O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
}

int hidden_group_front()
{
    if (probe_fd < 0)
        return 0;
    char none;
    return read(probe_fd, &none, 0) == 0 || errno == EAGAIN ? 1 : 0;
}

bool own_stops_dropped()
{
    return getpid() == 1;
}

// As PID 1 of a PID namespace the kernel drops every stop signal at its
// default that comes from inside it. Ctrl+Z is carried out where the job is
// led from outside the namespace (`unshare -pf prog` from a shell, which
// sees that leader stop and reports the job Stopped); elsewhere PID 1 leads
// an orphaned group, which ignores Ctrl+Z as any program's would. SIGTTOU
// comes from the terminal only to a job that is not orphaned.
bool stops_by_waiting(int sig, pid_t own_group)
{
    return getpid() == 1 && (own_group == 0 || sig == SIGTTOU);
}

// Until SIGCONT (`fg` or `bg`), every other signal held until then, as for a
// stopped process.
void wait_as_stopped()
{
    sigset_t all_but_continue;
    sigfillset(&all_but_continue);
    sigdelset(&all_but_continue, SIGCONT);
    sigsuspend(&all_but_continue);
}
