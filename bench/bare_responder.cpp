// The reference the responder is measured against: the same port, the same
// receive and reply buffers, and nothing per datagram but one recvfrom and
// one sendto. No summary line, no key test. Ends by a signal.
#include "responder.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

int main()
{
    listen_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (listen_socket == INVALID_SOCKET)
        return 1;
    bind_address.sin_family = AF_INET;
    bind_address.sin_port = htons(port);
    bind_address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listen_socket, reinterpret_cast<const sockaddr*>(&bind_address), address_length) != 0)
        return 1;
    build_status_reply();

    // The same ready line, so the runner waits for both programs alike.
    const char ready[] = "We are ready to receive datagrams from any address on port 4040...\n";
    if (write(STDOUT_FILENO, ready, sizeof ready - 1) < 0)
        return 1;

    char* buffer = reinterpret_cast<char*>(recv_buffer);
    sockaddr* from = reinterpret_cast<sockaddr*>(&sender_address);
    for (;;) {
        if (recvfrom(listen_socket, buffer, receive_size, 0, from, &sender_address_len) < 0) {
            if (errno == EINTR)
                continue;
            return 1;
        }
        sendto(listen_socket, reply_buffer, reply_size, 0, from, address_length);
    }
}
