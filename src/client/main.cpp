// External_Control_UDP_client: sends one request to a responder (or the
// device itself) and shows the reply as a hex dump, saying whether it is the
// 256-byte status record; or, with -c, -i or -w, sends a request every
// interval and reports each reply the way ping does, with a summary at the
// end. For trying the service by hand and in scripts.
//
// The parts: options.cpp (the command line), exchange.cpp (one request),
// ping.cpp (the ping mode and its statistics), reply_check.cpp (the request
// laid out, the reply checked and dumped), socket_report.cpp (socket error
// messages) and client_system_<os>.cpp (what differs between systems).
//
// Exit status: 0 every request got the status record, 1 a reply was lost,
// late or differs, 2 no reply at all, a usage error or a socket error.
#include "client_system.h"
#include "exchange.h"
#include "options.h"
#include "ping.h"
#include "socket_report.h"

#include <cstdio>
#include <cstring>

namespace {

// Finds the IPv4 address of host and puts it in to (the port left as it
// is). Returns nullptr, or the system's words for why the look-up failed.
const char* find_ipv4(const char* host, sockaddr_in* to)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int r = getaddrinfo(host, nullptr, &hints, &found);
    if (r != 0 || !found)
        return host_error_text(r);
    std::memcpy(&to->sin_addr, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr,
                sizeof to->sin_addr);
    to->sin_family = AF_INET;
    freeaddrinfo(found);
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    settings s;
    int status = parse_arguments(argc, argv, s);
    if (status >= 0)
        return status;

    WSADATA started;
    int r = WSAStartup(0x0202, &started);
    if (r != 0) {
        std::fprintf(stderr, "External_Control_UDP_client: WSAStartup failed with error %d\n", r);
        return exit_trouble;
    }
    SOCKET sock = INVALID_SOCKET;
    if (const char* why = find_ipv4(s.host, &s.to)) {
        std::fprintf(stderr, "External_Control_UDP_client: cannot find host %s: %s\n", s.host, why);
        status = exit_trouble;
    } else {
        s.to.sin_port = htons(s.port);
        sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (sock == INVALID_SOCKET)
            status = socket_failure("socket");
        else if (connect(sock, reinterpret_cast<const sockaddr*>(&s.to), sizeof s.to) == SOCKET_ERROR)
            status = socket_failure("connect");
        else
            status = s.repeat ? ping(s, sock) : exchange(s, sock);
    }
    if (sock != INVALID_SOCKET)
        closesocket(sock);
    WSACleanup();
    std::fflush(stdout);
    return status;
}
