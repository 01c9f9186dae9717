// Datagrams in batches on Linux: recvmmsg(2) and sendmmsg(2), one system call
// for up to batch_capacity datagrams or replies. The socket stays blocking:
// MSG_DONTWAIT makes every send and one receive return at once,
// MSG_WAITFORONE makes a receive wait for the first datagram only and then
// take what else is queued, and wait_for_datagram and wait_for_send_room
// bound a wait in time. Each receive and send carries its datagram's local
// address in an IP_PKTINFO control message (pktinfo_linux.h), each in a
// fixed room of its slot.
//
// Where the system refuses recvmmsg or sendmmsg (an old kernel, or the
// seccomp filter of a service manager or container runtime returning ENOSYS
// or EPERM), the same headers go one at a time through recvmsg and sendmsg
// from then on, with the same local addresses.
#include "socket_batch.h"

#include "clock.h"
#include "pktinfo_linux.h"

#include <cerrno>
#include <sys/uio.h>

namespace {

// Two pieces per slot: its own head, then the shared tail, which together
// take a datagram of up to 65536 bytes whole.
constexpr int datagram_limit = 65536;
unsigned char shared_tail[datagram_limit - datagram_head_size];

mmsghdr receive_messages[batch_capacity];
iovec receive_pieces[batch_capacity][2];
pktinfo_room receive_control[batch_capacity];
datagram_batch* prepared_for;   // the batch the receive headers point into
int receive_used;               // slots the last receive filled

mmsghdr send_messages[batch_capacity];
iovec send_piece;
pktinfo_room send_control[batch_capacity];

// A wait that returns within this long found its datagram queued: a receive
// that does not sleep takes 2 to 5 us here (99th percentile), and one that
// sleeps costs at least a switch away and back, which a datagram close
// behind the last one makes short, so that looking first pays there too.
constexpr long long at_once_us = 5;

// Set for good once the batch call has been refused.
bool receive_one_at_a_time;
bool send_one_at_a_time;

// Points the receive headers at batch. The kernel writes each used slot's
// address and control lengths back, so only those slots need theirs set
// again.
void prepare_receive(datagram_batch* batch)
{
    if (batch != prepared_for) {
        for (int i = 0; i < batch_capacity; ++i) {
            receive_pieces[i][0] = {batch->head[i], datagram_head_size};
            receive_pieces[i][1] = {shared_tail, sizeof shared_tail};
            msghdr& h = receive_messages[i].msg_hdr;
            h = {};
            h.msg_iov = receive_pieces[i];
            h.msg_iovlen = 2;
            h.msg_name = &batch->from[i];
            h.msg_namelen = sizeof(sockaddr_in);
            h.msg_control = receive_control[i].bytes;
            h.msg_controllen = sizeof receive_control[i].bytes;
        }
        prepared_for = batch;
        receive_used = 0;
    }
    for (int i = 0; i < receive_used; ++i) {
        msghdr& h = receive_messages[i].msg_hdr;
        h.msg_namelen = sizeof(sockaddr_in);
        h.msg_controllen = sizeof receive_control[i].bytes;
    }
}

// recvmsg into the first slot: 1, or SOCKET_ERROR. MSG_WAITFORONE (wait for
// the first datagram only) is what a plain receive of one does anyway.
int receive_one(SOCKET s, int flags)
{
    ssize_t n = recvmsg(s, &receive_messages[0].msg_hdr, flags & ~MSG_WAITFORONE);
    if (n < 0)
        return SOCKET_ERROR;
    receive_messages[0].msg_len = static_cast<unsigned>(n);
    return 1;
}

int receive(SOCKET s, datagram_batch* batch, int flags)
{
    prepare_receive(batch);
    int n = SOCKET_ERROR;
    if (!receive_one_at_a_time) {
        n = recvmmsg(s, receive_messages, batch_capacity, flags, nullptr);
        receive_one_at_a_time = n < 0 && (errno == ENOSYS || errno == EPERM);
    }
    if (receive_one_at_a_time)
        n = receive_one(s, flags);
    receive_used = n > 0 ? n : 0;
    for (int i = 0; i < n; ++i) {
        batch->length[i] = static_cast<int>(receive_messages[i].msg_len);
        batch->local[i] = pktinfo_local(&receive_messages[i].msg_hdr);
    }
    return n;
}

// sendmsg of the prepared message i: 1, or SOCKET_ERROR.
int send_one(SOCKET s, int i)
{
    return sendmsg(s, &send_messages[i].msg_hdr, MSG_DONTWAIT) < 0 ? SOCKET_ERROR : 1;
}

} // namespace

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
    send_piece = {const_cast<char*>(message), static_cast<size_t>(len)};
    for (int i = 0; i < count; ++i) {
        msghdr& h = send_messages[i].msg_hdr;
        h = {};
        h.msg_iov = &send_piece;
        h.msg_iovlen = 1;
        h.msg_name = const_cast<sockaddr_in*>(&to[i]);
        h.msg_namelen = 16;
        if (local != nullptr)
            pktinfo_attach(&h, &send_control[i], local[i]);
    }
    // A send that fails after others went is not reported: sendmmsg returns
    // how many went, and only a call that starts at the failed one returns
    // its error.
    // MSG_DONTWAIT: a full send buffer is waited for only as long as
    // wait_for_send_room allows.
    int sent = 0;
    while (sent < count) {
        int n;
        if (send_one_at_a_time) {
            n = send_one(s, sent);
        } else {
            n = sendmmsg(s, send_messages + sent, static_cast<unsigned>(count - sent), MSG_DONTWAIT);
            if (n < 0 && (errno == ENOSYS || errno == EPERM)) {
                // ENOSYS: the call is missing. EPERM is also what a firewall
                // rule gives for one destination: the same reply sent alone
                // tells a refused call from a refused destination.
                bool missing = errno == ENOSYS;
                n = send_one(s, sent);
                send_one_at_a_time = missing || n == 1;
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
