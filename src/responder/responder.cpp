// The run: start-up in its order, the loop, and the three end sequences.
// Rule: every way out, a failure or the key stop, closes what was opened and
// ends with one key read, whose value is returned; a failure prints its one
// line first. Relies on the loop's steps (request_intake.h, summary_line.h,
// status_reply.h), socket_service.h and console.h.
#include "responder.h"

#include "console.h"
#include "request_intake.h"
#include "status_reply.h"
#include "summary_line.h"

#include <cstring>

WSADATA startup_record;
SOCKET listen_socket;
sockaddr_in bind_address;
bool tags_shown_visibly;
unsigned char reply_buffer[reply_size];

namespace {

enum class end_sequence { key_only, clean_up, close };

int finish(end_sequence how)
{
    if (how == end_sequence::close)
        closesocket(listen_socket);
    if (how != end_sequence::key_only)
        WSACleanup();
    return read_key();
}

} // namespace

int run_responder()
{
    // A tag written raw to a terminal could be a control sequence: it could
    // clear the screen, hide the lines after it, or make the terminal answer
    // with input that reads as a key press. Pipes and files get the raw bytes.
    tags_shown_visibly = console_output_is_terminal();
    // Said on the terminal alone: standard output is the lines.
    console_keyboard_note("Keys cannot be read here: press Ctrl+C or send a signal to end the run.\n");

    int r = WSAStartup(socket_service_version, &startup_record);
    if (r != 0) {
        console_printf("ERROR: WSAStartup failed with error %d\n", r);
        return finish(end_sequence::key_only);
    }

    listen_socket = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (listen_socket == INVALID_SOCKET) {
        console_printf("ERROR: socket failed with error %d\n", WSAGetLastError());
        return finish(end_sequence::clean_up);
    }
    ignore_port_unreachable(listen_socket);
    // A controller with a connected socket takes its reply only from the
    // address it asked.
    learn_request_destination(listen_socket);
    use_nonblocking_receive(listen_socket);
    size_receive_queue(listen_socket);
    claim_port_exclusively(listen_socket);

    bind_address.sin_family = AF_INET;
    bind_address.sin_port = htons(port);
    bind_address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (bind(listen_socket, reinterpret_cast<const sockaddr*>(&bind_address), address_length) ==
        SOCKET_ERROR) {
        console_printf("ERROR: bind failed with error %d\n", WSAGetLastError());
        return finish(end_sequence::close);
    }

    console_printf("We are ready to receive datagrams from any address on port %d...\n", port);

    while (!key_pending()) {
        if (!receive_request())
            return finish(end_sequence::close);
        print_request_summary();
        if (!send_status_reply())
            return finish(end_sequence::close);
    }
    // Datagrams of the batch not yet taken are dropped with the socket, like
    // those still queued; the ones summarised are answered first. The key
    // that stopped the loop is still waiting: the key read returns at once.
    send_replies();
    return finish(end_sequence::close);
}
