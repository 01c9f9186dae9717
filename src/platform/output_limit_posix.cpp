// The file-size limit of line_output.h on POSIX systems: RLIMIT_FSIZE, which
// applies when standard output is a regular file.
//
// Rule: the line output never writes past the limit, and SIGXFSZ is ignored
// (set before the console's fatal handlers, which take only signals at their
// default): a write that would cross the limit is cut short at it and the
// next one raises SIGXFSZ, whose default ends the process; ignored, a write
// that meets it all the same (another writer moved the end of the file)
// fails with EFBIG like a write to a full disk. out_room is safe in a signal
// handler.
//
// Relies on POSIX getrlimit, fstat, fcntl and lseek; CMake builds it where
// <sys/resource.h> has RLIMIT_FSIZE (output_limit_none.cpp otherwise).
#include "line_output.h"

#include <climits>
#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The limit that applies to standard output, learnt once by out_limit_open.
struct {
    long long bytes = -1;   // or -1 when none applies
    bool appending;         // O_APPEND: every write goes to the end of the file
} limit;

} // namespace

void out_limit_open()
{
    struct stat st{};
    rlimit r{};
    if (fstat(STDOUT_FILENO, &st) != 0 || !S_ISREG(st.st_mode) || getrlimit(RLIMIT_FSIZE, &r) != 0 ||
        r.rlim_cur == RLIM_INFINITY)
        return;
    limit.bytes = r.rlim_cur > static_cast<rlim_t>(LLONG_MAX) ? LLONG_MAX
                                                             : static_cast<long long>(r.rlim_cur);
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    limit.appending = flags != -1 && (flags & O_APPEND) != 0;
    // Before the console's fatal-signal handlers are installed: they are
    // installed only on signals left at their default action.
    signal(SIGXFSZ, SIG_IGN);
}

long long out_room()
{
    if (limit.bytes < 0)
        return -1;
    off_t at;
    if (limit.appending) {
        struct stat st{};
        at = fstat(STDOUT_FILENO, &st) == 0 ? st.st_size : -1;
    } else {
        at = lseek(STDOUT_FILENO, 0, SEEK_CUR);
    }
    if (at < 0)
        return -1;
    return at >= limit.bytes ? 0 : limit.bytes - at;
}
