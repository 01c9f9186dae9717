// The references the responder is measured against, on the same port with a
// reply built the same way. They end by a signal. Built for Windows too,
// where the socket calls are WinSock's (bench/windows.sh runs it under wine).
//
//   bare_responder           one recvfrom and one sendto per datagram, into
//                            a 64 KiB buffer: no summary line, no key test
//   bare_responder --batch   one receive_batch_wait and one send_batch per
//                            batch: the responder's own batch calls and slots
//   bare_responder --lines   the simplest loop that does the responder's
//                            job: recvfrom, a write of the summary line,
//                            sendto, one datagram at a time
#include "request_intake.h"
#include "responder.h"
#include "status_reply.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

unsigned char whole_datagram[65536];
sockaddr_in sender;

int one_at_a_time()
{
    char* buffer = reinterpret_cast<char*>(whole_datagram);
    sockaddr* from = reinterpret_cast<sockaddr*>(&sender);
    for (;;) {
        socklen_t from_len = sizeof sender;
        if (recvfrom(listen_socket, buffer, sizeof whole_datagram, 0, from, &from_len) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        sendto(listen_socket, reinterpret_cast<const char*>(reply_buffer), reply_size, 0, from,
               address_length);
    }
}

// The summary line as the responder writes it to a file: the tag's bytes as
// they are, " - ", the number at offset 93 in signed decimal.
int with_lines()
{
    char* buffer = reinterpret_cast<char*>(whole_datagram);
    sockaddr* from = reinterpret_cast<sockaddr*>(&sender);
    char line[32];
    for (;;) {
        socklen_t from_len = sizeof sender;
        std::memset(whole_datagram, 0, 97);
        if (recvfrom(listen_socket, buffer, sizeof whole_datagram, 0, from, &from_len) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        std::uint32_t number = std::uint32_t{whole_datagram[93]} << 24 |
                               std::uint32_t{whole_datagram[94]} << 16 |
                               std::uint32_t{whole_datagram[95]} << 8 | std::uint32_t{whole_datagram[96]};
        int n = std::snprintf(line, sizeof line, "%c%c%c - %d\n", whole_datagram[0], whole_datagram[1],
                              whole_datagram[2], static_cast<std::int32_t>(number));
        if (write(STDOUT_FILENO, line, static_cast<std::size_t>(n)) < 0)
            return 1;
        sendto(listen_socket, reinterpret_cast<const char*>(reply_buffer), reply_size, 0, from,
               address_length);
    }
}

int batched()
{
    for (;;) {
        bool at_once;
        int n = receive_batch_wait(listen_socket, &requests, -1, &at_once);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        send_batch(listen_socket, reinterpret_cast<const char*>(reply_buffer), reply_size,
                   requests.from, nullptr, n);
    }
}

} // namespace

int main(int argc, char** argv)
{
    const char* mode = argc > 1 ? argv[1] : "";
    if (WSAStartup(socket_service_version, &startup_record) != 0)
        return 1;
    listen_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (listen_socket == INVALID_SOCKET)
        return 1;
    size_receive_queue(listen_socket);   // the responder's own setting
    bind_address.sin_family = AF_INET;
    bind_address.sin_port = htons(port);
    bind_address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listen_socket, reinterpret_cast<const sockaddr*>(&bind_address), address_length) != 0)
        return 1;
    build_status_reply();

    // The same ready line, so the runner waits for every program alike.
    const char ready[] = "We are ready to receive datagrams from any address on port 4040...\n";
    if (write(STDOUT_FILENO, ready, sizeof ready - 1) < 0)
        return 1;
    if (std::strcmp(mode, "--batch") == 0)
        return batched();
    if (std::strcmp(mode, "--lines") == 0)
        return with_lines();
    return one_at_a_time();
}
