#include "client_run.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#ifndef CLIENT_PATH
#error CLIENT_PATH must name the client executable
#endif

client_run run_client(std::vector<std::string> args, const char* interrupt_after, const char* refuse)
{
    client_run run;
    int out[2], err[2];
    // Close-on-exec drops these descriptors at exec, while the copies dup2 makes stay open as the
    // client's standard outputs.
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        default_signals_for_exec();
        std::vector<char*> argv;
        // With refuse "poll:EPERM", argv becomes the wrapper's path, "poll:EPERM", the client's
        // path, then args; argv[0] is the program to start either way.
        if (refuse) {
            argv.push_back(const_cast<char*>(SECCOMP_REFUSE_PATH));
            argv.push_back(const_cast<char*>(refuse));
        }
        argv.push_back(const_cast<char*>(CLIENT_PATH));
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // If the parent kept a write end, read would never report end of file and the loop would run
    // to its deadline.
    close(out[1]);
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + patience;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2;
    bool interrupted = false;
    while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                // poll skips a negative descriptor, and the clean-up loop below takes it as
                // already closed.
                fds[i].fd = -1;
                --open_pipes;
            }
        }
        // Searches all output so far, so text split between two reads is still found.
        if (interrupt_after && !interrupted && run.out.find(interrupt_after) != std::string::npos) {
            kill(pid, SIGINT);
            interrupted = true;
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) {
            kill(pid, SIGKILL);
            close(p.fd);
        }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && open_pipes == 0)
        run.status = WEXITSTATUS(status);
    return run;
}

stand_in_server::stand_in_server(std::vector<answer> script, bytes stray, std::uint16_t port)
{
    fd_ = loopback_udp_socket(port);
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script), stray = std::move(stray)] {
        std::vector<std::uint8_t> buf(65536);
        for (std::size_t n = 0; n < script.size(); ++n) {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(patience.count() * 1000)) != 1)
                return;
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            ssize_t got = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                   &from_len);
            if (got < 0)
                return;
            if (n == 0) {
                request_.assign(buf.begin(), buf.begin() + got);
                if (!stray.empty()) {
                    int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                    sendto(other, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from),
                           from_len);
                    close(other);
                }
            }
            const answer& a = script[n];
            // The sleep holds up the whole script: requests arriving meanwhile wait in the
            // socket's buffer. With 0 copies the delay is skipped.
            if (a.copies > 0 && a.delay.count() > 0)
                std::this_thread::sleep_for(a.delay);
            for (int c = 0; c < a.copies; ++c)
                sendto(fd_, a.reply.data(), a.reply.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       from_len);
        }
    });
}

stand_in_server::~stand_in_server()
{
    // On Linux this wakes a poll still waiting for a request, so the join need not sit out
    // patience. The descriptor is closed only once the thread has finished with it.
    shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable())
        thread_.join();
    close(fd_);
}

const bytes& stand_in_server::request()
{
    // Blocks until the script is done or a wait for a request times out; later calls find the
    // thread joined and return at once.
    if (thread_.joinable())
        thread_.join();
    return request_;
}
