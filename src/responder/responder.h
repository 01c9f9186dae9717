// The datagram responder: answers every UDP datagram on port 4040 with the
// fixed 256-byte status reply and writes one summary line for each, until a
// key is pressed on the console keyboard.
#pragma once

#include "socket_service.h"

#include <cstdint>

inline constexpr std::int32_t port = 4040;
inline constexpr std::int32_t receive_size = 65536;
inline constexpr int cleared_prefix = 256;   // cleared before every receive
inline constexpr int reply_size = 256;
inline constexpr int address_length = 16;    // an IPv4 socket address record
inline constexpr std::uint16_t socket_service_version = 0x0202;  // 2.2

// Responder state: exists once, for the whole process, never on the heap.
extern socklen_t sender_address_len;
extern WSADATA startup_record;
extern SOCKET listen_socket;
extern sockaddr_in bind_address;
extern unsigned char recv_buffer[receive_size];
extern sockaddr_in sender_address;
extern unsigned char reply_buffer[reply_size];

// Runs the responder from socket start-up to the final key read. Returns the
// code of that key, the process exit status (-1 with no console keyboard).
int run_responder();

// Receives one datagram into recv_buffer and its sender into sender_address.
// Prints the error line and returns false when the receive fails.
bool receive_request();

// Prints the summary line of the datagram in recv_buffer: its first three
// bytes as they are, " - ", and the big-endian 32-bit number at offset 93 in
// signed decimal.
void print_request_summary();

// Fills reply_buffer with the status reply.
void build_status_reply();

// Sends the status reply to sender_address. Prints the error line and returns
// false when the send fails and the run must end.
bool send_status_reply();
