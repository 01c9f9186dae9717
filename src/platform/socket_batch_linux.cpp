// Datagrams in batches on Linux (socket_batch.h): recvmmsg(2) and
// sendmmsg(2), one system call for up to batch_capacity datagrams or
// replies, each carrying its datagram's local address in an IP_PKTINFO
// control message (pktinfo_linux.h) in a fixed room of its slot; and the
// option that asks for that address, learn_request_destination.
//
// Rule: the socket stays blocking. MSG_DONTWAIT makes every send and the
// look return at once, MSG_WAITFORONE makes a wait sleep for the first
// datagram only and then take what else is queued, and wait_for_datagram
// and wait_for_send_room bound a wait in time. Where the system refuses a
// batch call (ENOSYS, or EPERM from a seccomp filter), the same headers go
// one at a time through recvmsg and sendmsg from then on.
//
// Relies on recvmmsg, sendmmsg, MSG_WAITFORONE and IP_PKTINFO, which CMake
// checks for before it builds this file (socket_batch_single.cpp otherwise).
#include "socket_batch.h"

#include "clock.h"
#include "pktinfo_linux.h"

#include <cerrno>
#include <sys/uio.h>

namespace {

// Two pieces per slot: its own head, then the shared tail, which together
// take a datagram of up to 65536 bytes whole.
constexpr int datagram_limit = 65536;

// A wait that returns within this long found its datagram queued: a
// receive that does not sleep takes a few microseconds, and one that sleeps
// at least a switch away and back (docs/design.md, "When the loop looks
// before it waits").
constexpr long long at_once_us = 5;

// The receive side: its headers, which point into the batch they were
// prepared for, and the tail every slot shares.
struct {
    mmsghdr messages[batch_capacity];
    iovec pieces[batch_capacity][2];
    pktinfo_room control[batch_capacity];
    unsigned char shared_tail[datagram_limit - datagram_head_size];
    datagram_batch* prepared_for;   // the batch the headers point into
    int used;                       // slots the last receive filled
    bool one_at_a_time;             // recvmmsg refused: set for good
} receiving;

// The send side: one header per reply, all over the one message.
struct {
    mmsghdr messages[batch_capacity];
    iovec piece;
    pktinfo_room control[batch_capacity];
    bool one_at_a_time;             // sendmmsg refused: set for good
} sending;

// Points the receive headers at batch. The kernel writes each used slot's
// address and control lengths back, so only those slots need theirs set
// again.
void prepare_receive(datagram_batch* batch)
{
    if (batch != receiving.prepared_for) {
        for (int i = 0; i < batch_capacity; ++i) {
            receiving.pieces[i][0] = {batch->head[i], datagram_head_size};
            receiving.pieces[i][1] = {receiving.shared_tail, sizeof receiving.shared_tail};
            msghdr& h = receiving.messages[i].msg_hdr;
            h = {};
            h.msg_iov = receiving.pieces[i];
            h.msg_iovlen = 2;
            h.msg_name = &batch->from[i];
            h.msg_namelen = sizeof(sockaddr_in);
            h.msg_control = receiving.control[i].bytes;
            h.msg_controllen = sizeof receiving.control[i].bytes;
        }
        receiving.prepared_for = batch;
        receiving.used = 0;
    }
    for (int i = 0; i < receiving.used; ++i) {
        msghdr& h = receiving.messages[i].msg_hdr;
        h.msg_namelen = sizeof(sockaddr_in);
        h.msg_controllen = sizeof receiving.control[i].bytes;
    }
}

// recvmsg into the first slot: 1, or SOCKET_ERROR. MSG_WAITFORONE (wait for
// the first datagram only) is what a plain receive of one does anyway.
int receive_one(SOCKET s, int flags)
{
    ssize_t n = recvmsg(s, &receiving.messages[0].msg_hdr, flags & ~MSG_WAITFORONE);
    if (n < 0)
        return SOCKET_ERROR;
    receiving.messages[0].msg_len = static_cast<unsigned>(n);
    return 1;
}

int receive(SOCKET s, datagram_batch* batch, int flags)
{
    prepare_receive(batch);
    int n = SOCKET_ERROR;
    if (!receiving.one_at_a_time) {
        n = recvmmsg(s, receiving.messages, batch_capacity, flags, nullptr);
        receiving.one_at_a_time = n < 0 && (errno == ENOSYS || errno == EPERM);
    }
    if (receiving.one_at_a_time)
        n = receive_one(s, flags);
    receiving.used = n > 0 ? n : 0;
    for (int i = 0; i < n; ++i) {
        batch->length[i] = static_cast<int>(receiving.messages[i].msg_len);
        batch->local[i] = pktinfo_local(&receiving.messages[i].msg_hdr);
    }
    return n;
}

// sendmsg of the prepared message i: 1, or SOCKET_ERROR.
int send_one(SOCKET s, int i)
{
    return sendmsg(s, &sending.messages[i].msg_hdr, MSG_DONTWAIT) < 0 ? SOCKET_ERROR : 1;
}

} // namespace

int learn_request_destination(SOCKET s)
{
    int on = 1;
    return setsockopt(s, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
}

int receive_batch_nowait(SOCKET s, datagram_batch* batch)
{
    return receive(s, batch, MSG_DONTWAIT);
}

int receive_batch_wait(SOCKET s, datagram_batch* batch, int timeout_ms, bool* at_once)
{
    long long start_us = clock_us();
    int n;
    if (timeout_ms < 0) {
        n = receive(s, batch, MSG_WAITFORONE);
        if (n < 0 && errno == EINTR)
            errno = EAGAIN;   // stopped and continued: the console looks first
    } else {
        n = wait_for_datagram(s, timeout_ms) == SOCKET_ERROR ? SOCKET_ERROR
                                                             : receive(s, batch, MSG_DONTWAIT);
    }
    *at_once = clock_us() - start_us < at_once_us;
    return n;
}

int send_batch(SOCKET s, const char* message, int len, const sockaddr_in* to, const in_addr* local,
               int count)
{
    sending.piece = {const_cast<char*>(message), static_cast<size_t>(len)};
    for (int i = 0; i < count; ++i) {
        msghdr& h = sending.messages[i].msg_hdr;
        h = {};
        h.msg_iov = &sending.piece;
        h.msg_iovlen = 1;
        h.msg_name = const_cast<sockaddr_in*>(&to[i]);
        h.msg_namelen = 16;
        if (local != nullptr)
            pktinfo_attach(&h, &sending.control[i], local[i]);
    }
    // A send that fails after others went is not reported: sendmmsg returns
    // how many went, and only a call that starts at the failed one returns
    // its error.
    // MSG_DONTWAIT: a full send buffer is waited for only as long as
    // wait_for_send_room allows.
    int sent = 0;
    while (sent < count) {
        int n;
        if (sending.one_at_a_time) {
            n = send_one(s, sent);
        } else {
            n = sendmmsg(s, sending.messages + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
            if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
                // ENOSYS: the call is missing. EPERM is also what a firewall
                // rule gives for one destination: the same reply sent alone
                // tells a refused call from a refused destination.
                bool missing = errno == ENOSYS;
                n = send_one(s, sent);
                sending.one_at_a_time = missing || n == 1;
            }
        }
        if (n > 0) {
            sent += n;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;   // the console's stop and continue handlers do not restart calls
        if (n < 0 && errno == EAGAIN && wait_for_send_room(s))
            continue;
        break;
    }
    return sent;
}
