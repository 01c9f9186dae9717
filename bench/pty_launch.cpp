// Starts a program as a user who logs its output to a file starts it from a
// terminal: in a session of its own whose controlling terminal is a fresh
// pseudo-terminal, standard input from /dev/null, standard output to a file.
// Holds the terminal's master side open for the whole run (closing it would
// hang the terminal up), passes SIGTERM and SIGINT on to the program, and
// when the program has ended prints its peak resident set size (from rusage,
// which also counts what this launcher's copy held before exec):
//
//   max_rss_kib=1664 status=signal-15
//
// Usage: pty_launch [--preload LIB] [--pid-file FILE] OUTPUT PROGRAM [ARGS...]
// --preload puts LIB in the program's LD_PRELOAD (and nowhere else).
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t stop_signal;

void on_stop(int sig)
{
    stop_signal = sig;
}

} // namespace

int main(int argc, char** argv)
{
    const char* preload = nullptr;
    const char* pid_file = nullptr;
    int i = 1;
    for (; i + 1 < argc && argv[i][0] == '-' && argv[i][1] == '-'; i += 2) {
        if (std::strcmp(argv[i], "--preload") == 0)
            preload = argv[i + 1];
        else if (std::strcmp(argv[i], "--pid-file") == 0)
            pid_file = argv[i + 1];
        else
            break;
    }
    if (argc - i < 2) {
        std::fprintf(stderr, "usage: pty_launch [--preload LIB] [--pid-file FILE] OUTPUT PROGRAM [ARGS...]\n");
        return 2;
    }
    const char* output = argv[i];
    char** program = argv + i + 1;

    int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) {
        std::perror("posix_openpt");
        return 2;
    }
    const char* slave_name = ptsname(master);

    struct sigaction action{};
    action.sa_handler = on_stop;
    sigemptyset(&action.sa_mask);
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);

    pid_t child = fork();
    if (child < 0) {
        std::perror("fork");
        return 2;
    }
    if (child == 0) {
        setsid();
        int tty = open(slave_name, O_RDWR);
        if (tty < 0 || ioctl(tty, TIOCSCTTY, 0) != 0)
            _exit(120);
        int in = open("/dev/null", O_RDONLY);
        int out = open(output, O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0)
            _exit(120);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        close(in);
        close(out);
        close(tty);
        signal(SIGTERM, SIG_DFL);
        signal(SIGINT, SIG_DFL);
        if (preload != nullptr)
            setenv("LD_PRELOAD", preload, 1);
        execvp(program[0], program);
        _exit(121);
    }
    if (pid_file != nullptr) {
        FILE* f = std::fopen(pid_file, "w");
        if (f != nullptr) {
            std::fprintf(f, "%d\n", static_cast<int>(child));
            std::fclose(f);
        }
    }

    int status = 0;
    rusage usage{};
    bool passed_on = false;
    while (wait4(child, &status, 0, &usage) < 0) {
        if (errno != EINTR)
            return 2;
        if (stop_signal && !passed_on) {
            kill(child, SIGTERM);
            passed_on = true;
        }
    }
    char how[32];
    if (WIFEXITED(status))
        std::snprintf(how, sizeof how, "exit-%d", WEXITSTATUS(status));
    else
        std::snprintf(how, sizeof how, "signal-%d", WTERMSIG(status));
    std::printf("max_rss_kib=%ld status=%s\n", usage.ru_maxrss, how);
    close(master);
    return 0;
}
