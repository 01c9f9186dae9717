// The reply: build_status_reply, send_status_reply, and whom not to answer.
// Rule: every datagram is summarised; only the reply is ever left out, and
// only where it would start an exchange of replies that never ends or has
// no one to reach. Relies on batch_bookkeeping.h to send the batch's replies.
#include "status_reply.h"

#include "console.h"
#include "batch_bookkeeping.h"
#include "request_intake.h"
#include "responder.h"
#include "status_record.h"

#include <cstring>

namespace {

// Source ports of standard services that answer a datagram with a datagram
// of their own: echo, discard, daytime, qotd, chargen and time (inetd's own
// datagram services), DNS, TFTP, the portmapper, NTP, NetBIOS names, SNMP,
// CLDAP and RIP. Anyone can forge a request from one of them: answered, the
// service there answers our reply, we answer that, and the two go on for
// ever. None is a port a controller sends from: they are all privileged,
// and below every system's range of ephemeral ports.
constexpr std::uint16_t reflecting_ports[] = {7, 9, 13, 17, 19, 37, 53, 69, 111, 123, 137, 161, 389, 520};

bool from_reflecting_port(const sockaddr_in& from)
{
    std::uint16_t port = ntohs(from.sin_port);
    for (std::uint16_t p : reflecting_ports)
        if (p == port)
            return true;
    return false;
}

// True for a source in 0.0.0.0/8, "this host on this network": never a
// destination. The system takes a broadcast from 0.0.0.0 (a host with no
// address yet sends one), and delivers a datagram sent back to 0.0.0.0 to
// this host itself, where it would reach a service that listens on
// 127.0.0.1 only, or start an exchange with one that answers every datagram.
bool from_no_address(const sockaddr_in& from)
{
    return (ntohl(from.sin_addr.s_addr) >> 24) == 0;
}

// True when the datagram is the status reply itself. Anyone can forge a
// request from port 4040 of this host, or of another stand-in: answered, its
// reply comes back as a request, and the two would answer each other for
// ever. No controller sends the status record as a request.
bool is_status_reply(const unsigned char* datagram, int length)
{
    if (length != reply_size)
        return false;
    if (std::memcmp(datagram, status_reply_head, sizeof status_reply_head) != 0)
        return false;
    for (int i = sizeof status_reply_head; i < reply_size; ++i)
        if (datagram[i] != 0)
            return false;
    return true;
}

// Whether datagram i of the batch gets a reply. Those that do not are
// summarised like every other: only the reply is left out.
bool to_answer(int i)
{
    return !from_reflecting_port(requests.from[i]) && !from_no_address(requests.from[i]) &&
           !is_status_reply(requests.head[i], requests.length[i]);
}

} // namespace

void build_status_reply()
{
    std::memset(reply_buffer, 0, reply_size);
    std::memcpy(reply_buffer, status_reply_head, sizeof status_reply_head);
}

bool send_status_reply()
{
    if (!batch_replies_due())
        return true;
    return send_replies();
}

bool send_replies()
{
    build_status_reply();
    int error = 0;
    replies_sent result = batch_send_replies(reply_buffer, reply_size, to_answer, &error);
    if (result != replies_sent::all)
        console_printf("ERROR: sendto failed with error %d\n", error);
    return result != replies_sent::socket_failed;
}
