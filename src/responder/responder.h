// The datagram responder's run: start-up, the receive, summarise and answer
// loop, the end sequences, and the state that lives for the whole process.
// Rule: every way out of run_responder ends with one key read, whose value is
// the exit status. Each step of the loop is a file of its own:
// request_intake (receive_request), summary_line (print_request_summary),
// status_reply (send_status_reply), with batch_bookkeeping keeping the books of
// the batch the datagrams come in. Relies on socket_service.h and console.h.
#pragma once

#include "socket_service.h"
#include "status_record.h"

#include <cstdint>

inline constexpr std::int32_t port = 4040;
inline constexpr int address_length = 16;    // an IPv4 socket address record
inline constexpr std::uint16_t socket_service_version = 0x0202;  // 2.2

// Responder state: exists once, for the whole process, never on the heap.
extern WSADATA startup_record;
extern SOCKET listen_socket;
extern sockaddr_in bind_address;
extern bool tags_shown_visibly;         // standard output is a terminal
extern unsigned char reply_buffer[reply_size];

// Runs the responder from socket start-up to the final key read. Returns the
// code of that key, the process exit status (-1 with no console keyboard).
int run_responder();
