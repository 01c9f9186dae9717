// Datagrams "in batches" one at a time, for systems without recvmmsg and
// sendmmsg (Windows among them): a receive takes one datagram with
// recvfrom, a send makes one sendto per address. Built on the calls of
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
    socklen_t from_len = sizeof(sockaddr_in);
    return take(batch, recvfrom_nowait(s, whole_datagram, sizeof whole_datagram,
                                       reinterpret_cast<sockaddr*>(&batch->from[0]), &from_len));
}

int receive_batch_wait(SOCKET s, datagram_batch* batch, int timeout_ms)
{
    socklen_t from_len = sizeof(sockaddr_in);
    return take(batch, recvfrom_wait(s, whole_datagram, sizeof whole_datagram,
                                     reinterpret_cast<sockaddr*>(&batch->from[0]), &from_len,
                                     timeout_ms));
}

int send_batch(SOCKET s, const char* message, int len, const sockaddr_in* to, int count)
{
    for (int i = 0; i < count; ++i)
        if (sendto_wait(s, message, len, reinterpret_cast<const sockaddr*>(&to[i]), 16) == SOCKET_ERROR)
            return i;
    return count;
}
