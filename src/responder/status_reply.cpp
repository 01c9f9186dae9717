#include "responder.h"

#include "console.h"

#include <cstring>

namespace {

// Bytes 0 to 34 of the status reply; the rest of the 256 bytes are 0.
constexpr unsigned char status_reply_head[] = {
    0x45, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x06, 0x32, 0x01, 0x03,
    0x03, 0x00, 0x05, 0x00, 0x00, 0x3a, 0x98, 0x03, 0x00, 0x01, 0x00, 0x19,
    0x00, 0xb4, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
};
static_assert(sizeof status_reply_head == 35);

} // namespace

void build_status_reply()
{
    std::memset(reply_buffer, 0, reply_size);
    std::memcpy(reply_buffer, status_reply_head, sizeof status_reply_head);
}

bool send_status_reply()
{
    build_status_reply();
    int result = sendto(listen_socket, reinterpret_cast<const char*>(reply_buffer), reply_size, 0,
                        reinterpret_cast<const sockaddr*>(&sender_address), address_length);
    if (result == SOCKET_ERROR) {
        console_printf("ERROR: sendto failed with error %d\n", WSAGetLastError());
        // Nothing can be sent to port 0, and anyone can forge a datagram from
        // it: such a request must not end the service.
        return sender_address.sin_port == 0;
    }
    return true;
}
