// What the command line asks of the client, and the exit statuses every part
// of it returns.
#pragma once

#include "socket_service.h"

#include <cstdint>

inline constexpr int exit_expected = 0;   // every request got the status record
inline constexpr int exit_differs = 1;    // a reply was lost, late or differs
inline constexpr int exit_trouble = 2;    // no reply at all, a usage or socket error

inline constexpr int max_datagram = 65507;   // the most a UDP datagram over IPv4 holds
inline constexpr int default_size = 97;      // just reaches the end of the number

struct settings {
    const char* tag = nullptr;
    std::uint32_t number = 0;
    bool number_given = false;
    int size = default_size;
    const char* host = "127.0.0.1";
    sockaddr_in to{};             // host and port, once looked up
    std::uint16_t port = 4040;
    int timeout_ms = 2000;
    bool repeat = false;          // --count, --interval or --deadline: the ping mode
    long long count = 0;          // requests to send; 0 until Ctrl+C
    double interval_s = 1.0;
    double deadline_s = 0;        // the whole run ends after this long; 0: no deadline
    bool quiet = false;           // the summary (or the verdict) alone
};
