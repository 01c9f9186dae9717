// The line output's primitives on POSIX systems (line_output.h), as
// console_win.cpp supplies them on Windows, and what descriptor 1 is.
//
// Rule: descriptor 1 only, never standard error. Every primitive is safe in
// a signal handler (the fatal ones write the held lines from there), and a
// flush stopped by a fatal signal ends the run (die_by_deferred_signal).
//
// Relies on POSIX: write(2) and poll(2) on descriptor 1 (poll waits for room
// when it is O_NONBLOCK), PIPE_BUF, the monotonic clock of clock.h, and
// isatty(3) and fstat(2).
#include "clock.h"
#include "tty_posix.h"

#include <cerrno>
#include <climits>
#include <ctime>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

int out_pipe_atomic()
{
    return PIPE_BUF;
}

int out_write(const char* data, int len)
{
    ssize_t n = write(STDOUT_FILENO, data, static_cast<size_t>(len));
    if (n > 0)
        return static_cast<int>(n);
    if (n < 0 && errno == EINTR)
        return out_interrupted;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return out_again;
    return out_failed;
}

void out_wait(int timeout_ms)
{
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    poll(&p, 1, timeout_ms);
}

long long out_clock_ms()
{
    return clock_us() / 1000;
}

void out_pause()
{
    timespec ms{0, 1000000};
    nanosleep(&ms, nullptr);
}

void out_flush_stopped()
{
    // Only a fatal signal asks a flush to stop here: it ends the run.
    tty::die_by_deferred_signal();
}

out_sink tty::standard_output_sink()
{
    if (isatty(STDOUT_FILENO) == 1)
        return out_sink::terminal;
    // A device that did not say "not a terminal" had its question refused
    // (a seccomp filter on TCGETS): taken for a terminal, so that no tag
    // byte reaches it raw.
    bool refused = errno != ENOTTY;
    struct stat st{};
    if (fstat(STDOUT_FILENO, &st) == 0 && S_ISFIFO(st.st_mode))
        return out_sink::pipe;
    if (refused && S_ISCHR(st.st_mode))
        return out_sink::terminal;
    return out_sink::other;   // a file, a device, a socket
}
