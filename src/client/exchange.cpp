// One request. The socket is connected to the responder's address and port,
// so the system passes on only datagrams from there, and reports an ICMP
// "port unreachable" as an error of the receive.
#include "exchange.h"

#include "client_system.h"
#include "reply_check.h"
#include "socket_report.h"

#include <cstdio>

// Sends one request and judges its reply through two shared buffers: build_request fills
// `request`, send_request passes on its first s.size bytes, and the datagram received lands in
// `reply`, which the dump and the check then read. The request must therefore be laid out before
// send_request is called, as ping does too.
int send_request(const settings& s, SOCKET sock)
{
    return send_datagram(sock, reinterpret_cast<const char*>(request), s.size,
                        reinterpret_cast<const sockaddr*>(&s.to), sizeof s.to);
}

int exchange(const settings& s, SOCKET sock)
{
    build_request(s.tag, s.number);
    if (send_request(s, sock) == SOCKET_ERROR)
        return socket_failure("sendto");
    // The number is shown signed, so 4294967295 prints as -1.
    if (!s.quiet)
        std::printf("Sent %d bytes to %s:%u: tag \"%s\", number %ld.\n", s.size, s.host,
                    static_cast<unsigned>(s.port), s.tag,
                    static_cast<long>(static_cast<std::int32_t>(s.number)));
    // Flushed so that the line is seen before a wait that may last the whole time-out.
    std::fflush(stdout);

    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    int got = receive_datagram(sock, reinterpret_cast<char*>(reply), sizeof reply,
                               reinterpret_cast<sockaddr*>(&from), &from_len, s.timeout_ms);
    if (got == SOCKET_ERROR) {
        // Kept at once, before a later call can change it.
        int error = WSAGetLastError();
        if (no_service(error)) {
            print_no_service(s);
            return exit_trouble;
        }
        // Would-block means that the time-out passed without a datagram.
        if (error != SOCKET_WOULD_BLOCK)
            return socket_failure("recvfrom");
        std::fprintf(stderr, "External_Control_UDP_client: no reply from %s:%u within %g s\n",
                     s.host, static_cast<unsigned>(s.port), s.timeout_ms / 1000.0);
        return exit_trouble;
    }
    if (!s.quiet) {
        char source[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        std::printf("Reply of %d bytes from %s:%u:\n", got, source,
                    static_cast<unsigned>(ntohs(from.sin_port)));
        print_hex_dump(reply, got);
    }
    // An empty text means a match; a datagram of 0 bytes is no error and is judged here too.
    const char* differs = difference(got);
    if (*differs) {
        std::printf("Not the expected 256-byte status record: %s.\n", differs);
        return exit_differs;
    }
    std::puts("The expected 256-byte status record.");
    return exit_expected;
}
