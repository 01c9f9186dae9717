// The client program as a user runs it, and a stand-in server for it to talk
// to: shared by the client's tests and the dissector's.
#pragma once

#include "harness.h"

#include <optional>
#include <string>
#include <thread>
#include <vector>

struct client_run {
    std::optional<int> status;   // the exit status; nothing when it hung or died
    std::string out;
    std::string err;
};

// Runs the client (CLIENT_PATH) with args, standard input from /dev/null,
// and collects what it writes until it ends (or is killed after patience).
// With interrupt_after, the client gets SIGINT (Ctrl+C) once its standard
// output holds that text. With refuse, it runs under seccomp_refuse.cpp's
// filter refusing those calls ("poll:EPERM").
client_run run_client(std::vector<std::string> args, const char* interrupt_after = nullptr,
                      const char* refuse = nullptr);

// What the stand-in server does with one request.
struct answer {
    bytes reply;                           // sent back...
    int copies = 1;                        // ...this many times (0: no answer)
    std::chrono::milliseconds delay{0};    // ...after this long
};

// Receives datagrams on 127.0.0.1 at a port of its own (or the one given)
// and answers the n-th with the n-th answer of its script; with a stray,
// another socket of the same host sends the client a datagram of its own
// before the first answer.
class stand_in_server {
public:
    explicit stand_in_server(std::vector<answer> script, bytes stray = {}, std::uint16_t port = 0);
    ~stand_in_server();
    stand_in_server(const stand_in_server&) = delete;
    stand_in_server& operator=(const stand_in_server&) = delete;

    std::uint16_t port() const { return port_; }
    // The first request received, once the server has gone through its script.
    const bytes& request();

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bytes request_;
    std::thread thread_;
};
