#include "responder.h"

#include "console.h"

#include <cstring>

bool receive_request()
{
    // Fields a short datagram does not reach read as 0.
    std::memset(recv_buffer, 0, cleared_prefix);

    char* buffer = reinterpret_cast<char*>(recv_buffer);
    sockaddr* from = reinterpret_cast<sockaddr*>(&sender_address);

    // Under load a datagram is nearly always queued already; only when none
    // is do we write out the lines so far and block.
    int result = recvfrom_nowait(listen_socket, buffer, receive_size, from, &sender_address_len);
    if (result == SOCKET_ERROR && WSAGetLastError() == SOCKET_WOULD_BLOCK) {
        console_flush();
        result = recvfrom(listen_socket, buffer, receive_size, 0, from, &sender_address_len);
    }
    if (result == SOCKET_ERROR) {
        console_printf("ERROR: recvfrom failed with error %d\n", WSAGetLastError());
        return false;
    }
    return true;
}

void print_request_summary()
{
    // Computed unsigned, shown signed: 0x80000000 and up print negative.
    std::uint32_t number = std::uint32_t{recv_buffer[93]} << 24 |
                           std::uint32_t{recv_buffer[94]} << 16 |
                           std::uint32_t{recv_buffer[95]} << 8 | std::uint32_t{recv_buffer[96]};
    console_printf("%c%c%c - %d", recv_buffer[0], recv_buffer[1], recv_buffer[2],
                   static_cast<std::int32_t>(number));
    console_printf("\n");
}
