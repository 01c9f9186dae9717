// What a PID namespace changes for the console's job control, on Linux
// (pid_namespace.h): the foreground of a job whose process group is hidden.
//
// Rule: a zero-byte read of the terminal decides, which (SIGTTIN being
// ignored) fails with EIO in the background and returns 0 in front. It reads
// through a non-blocking descriptor of its own, as another reader in the
// same job (a pager waiting for its key) holds the terminal's read lock:
// EAGAIN then means that the read got past the job check, so in front too.
//
// Relies on open(2) and read(2) of /dev/tty; CMake builds it where
// <sched.h> has CLONE_NEWPID.
#include "pid_namespace.h"

#include <cerrno>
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
