// The datagram responder: answers every UDP datagram on port 4040 with the
// fixed 256-byte status reply and writes one summary line for each, until a
// key is pressed on the console keyboard.
//
// Datagrams come in batches (socket_batch.h): one receive takes what is
// queued, each datagram of it is summarised in turn, and the replies of the
// batch go together once every line of it is in the output buffer. The
// batch's bookkeeping is request_batch.h's.
#pragma once

#include "socket_batch.h"

#include <cstdint>

inline constexpr std::int32_t port = 4040;
inline constexpr int summary_bytes = 97;      // offsets 0 to 96 are read
inline constexpr int reply_size = 256;
inline constexpr int address_length = 16;    // an IPv4 socket address record
inline constexpr std::uint16_t socket_service_version = 0x0202;  // 2.2
// Output room for one summary line and more: at most 18 bytes, 27 with the
// tag in its visible form.
inline constexpr int summary_line_room = 32;
static_assert(datagram_head_size >= summary_bytes);
// A datagram that is the status reply is recognised whole (status_reply.cpp).
static_assert(datagram_head_size >= reply_size);

// Responder state: exists once, for the whole process, never on the heap.
extern WSADATA startup_record;
extern SOCKET listen_socket;
extern sockaddr_in bind_address;
extern bool tags_shown_visibly;         // standard output is a terminal
extern unsigned char reply_buffer[reply_size];

// Runs the responder from socket start-up to the final key read. Returns the
// code of that key, the process exit status (-1 with no console keyboard).
int run_responder();

// Takes the next datagram into hand: the next of the batch, or the first of
// a new receive when all are taken. Prints the error line and returns false
// when the receive fails.
bool receive_request();

// Prints the summary line of the datagram in hand: its first three bytes,
// " - ", and the big-endian 32-bit number at offset 93 in signed decimal.
// The bytes go out as they are, except on a terminal, where each one that is
// not printable ASCII is shown as cat -v shows it (^[, ^@, ^?, M-a, M-^[).
void print_request_summary();

// Answers the datagram in hand: its reply goes with the others of the batch
// once the last one has its line, or at once where lines leave at once.
// Returns false when a send failed and the run must end.
bool send_status_reply();

// Sends the replies of the datagrams summarised and not yet answered, except
// to a datagram that is the status reply itself or that comes from the port
// of a service that answers every datagram: either would start an exchange
// of replies that never ends. A failed send prints its line right after its
// datagram's summary line: the lines after it are taken back, and those
// datagrams are taken again (the reply's destination was at fault, or the
// reply could not be taken in time: returns true) or never (our own socket
// failed: returns false).
bool send_replies();

// Fills reply_buffer with the status reply.
void build_status_reply();
