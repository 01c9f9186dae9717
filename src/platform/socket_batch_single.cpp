// Datagrams "in batches" one at a time, for systems without recvmmsg and
// sendmmsg (Windows among them): a receive takes one datagram
// (recvmsg_nowait, recvmsg_wait), a send makes one sendmsg_wait per address,
// each with its datagram's local address. Built on the calls of
// socket_service.h alone, so it serves every platform alike.
#include "socket_batch.h"

#include <cstring>

namespace {

// One datagram whole, as recvfrom wants it (a shorter buffer fails a longer
// datagram on some systems); its head is then copied to the slot.
char whole_datagram[65536];

int take(datagram_batch* batch, int result)
{
    if (result == SOCKET_ERROR)
        return SOCKET_ERROR;
    std::memcpy(batch->head[0], whole_datagram,
                static_cast<size_t>(result < datagram_head_size ? result : datagram_head_size));
    batch->length[0] = result;
    return 1;
}

} // namespace

int receive_batch_nowait(SOCKET s, datagram_batch* batch)
{
    return take(batch, recvmsg_nowait(s, whole_datagram, sizeof whole_datagram, &batch->from[0],
                                      &batch->local[0]));
}

int receive_batch_wait(SOCKET s, datagram_batch* batch, int timeout_ms)
{
    return take(batch, recvmsg_wait(s, whole_datagram, sizeof whole_datagram, &batch->from[0],
                                    &batch->local[0], timeout_ms));
}

int send_batch(SOCKET s, const char* message, int len, const sockaddr_in* to, const in_addr* local,
               int count)
{
    for (int i = 0; i < count; ++i) {
        in_addr from = local != nullptr ? local[i] : in_addr{};   // INADDR_ANY
        if (sendmsg_wait(s, message, len, &to[i], from) == SOCKET_ERROR)
            return i;
    }
    return count;
}
