// The socket service on Windows (socket_service.h, socket_single.h): WinSock
// 2.2 itself, whose start-up, clean-up, closesocket and WSAGetLastError the
// responder calls as they are. Here: the receives and sends of one datagram,
// with and without waiting (select), the switches that keep ICMP reports
// about earlier replies out of the receive (SIO_UDP_CONNRESET,
// SIO_UDP_NETRESET), SO_EXCLUSIVEADDRUSE, and the send errors that are the
// reply's own.
//
// Rule: a reply leaves from its request's destination only when that is one
// of the host's own addresses (reply_source.h has the rule); Windows reports
// a header's destination as it is, a broadcast address included, which is
// no address to send from. The socket is non-blocking (FIONBIO), so that a
// datagram under load costs its receive and its send and nothing else.
//
// Relies on WinSock 2.2: WSARecvMsg (an extension function, fetched once with
// SIO_GET_EXTENSION_FUNCTION_POINTER) and WSASendMsg with IP_PKTINFO, and the
// interface list (SIO_GET_INTERFACE_LIST) for the host's own addresses.
#include "socket_service.h"
#include "socket_single.h"

#include "reply_source.h"

#include <cstring>
#include <mswsock.h>

namespace {

// Until when no send waits for room (wait_for_send_room).
ULONGLONG waits_resume_ms;

// What the local addresses of datagrams are read with, and the host's own
// addresses they are checked against.
struct {
    // WSARecvMsg, once learn_request_destination has found it.
    LPFN_WSARECVMSG receive_message;
    // The host's own addresses, read at the start and again (at most once a
    // second) when a datagram comes to an address missing from them.
    own_addresses own;
    // Room for the interface list: far more than a host has. A list that
    // does not fit is not read at all (WSAEFAULT), and then only loopback is
    // known.
    INTERFACE_INFO interfaces[max_own_addresses];
    std::uint32_t found[max_own_addresses];
} local_addresses;

void read_own_addresses(SOCKET s)
{
    DWORD returned = 0;
    std::uint64_t now_ms = GetTickCount64();
    if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, nullptr, 0, local_addresses.interfaces,
                 sizeof local_addresses.interfaces, &returned, nullptr, nullptr) != 0)
        returned = 0;
    int count = static_cast<int>(returned / sizeof(INTERFACE_INFO));
    for (int i = 0; i < count; ++i)
        local_addresses.found[i] = ntohl(local_addresses.interfaces[i].iiAddress.AddressIn.sin_addr.s_addr);
    own_addresses_replace(&local_addresses.own, local_addresses.found, count, now_ms);
}

// The address a reply to a datagram sent to destination leaves from: the
// destination itself when it is one of the host's own, else INADDR_ANY,
// where the system chooses.
in_addr reply_source_address(SOCKET s, in_addr destination)
{
    ULONG host = ntohl(destination.s_addr);
    reply_source source = reply_source_for(local_addresses.own, host, GetTickCount64());
    if (source == reply_source::read_again) {
        read_own_addresses(s);
        source = reply_source_for(local_addresses.own, host, local_addresses.own.read_ms);
    }
    return source == reply_source::destination ? destination : in_addr{};
}

// Room for the one control message, IP_PKTINFO, aligned as its header wants.
struct pktinfo_room {
    alignas(WSACMSGHDR) char bytes[WSA_CMSG_SPACE(sizeof(IN_PKTINFO))];
};

// Receives one datagram with WSARecvMsg, its sender into *from and its
// local address into *local; recvfrom where WSARecvMsg was not found.
int receive_with_local(SOCKET s, char* buf, int len, sockaddr_in* from, in_addr* local)
{
    *local = in_addr{};
    if (local_addresses.receive_message == nullptr) {
        int from_len = sizeof *from;
        return recvfrom(s, buf, len, 0, reinterpret_cast<sockaddr*>(from), &from_len);
    }
    WSABUF piece{static_cast<ULONG>(len), buf};
    pktinfo_room control;
    WSAMSG m{};
    m.name = reinterpret_cast<sockaddr*>(from);
    m.namelen = sizeof *from;
    m.lpBuffers = &piece;
    m.dwBufferCount = 1;
    m.Control = WSABUF{sizeof control.bytes, control.bytes};
    DWORD received = 0;
    if (local_addresses.receive_message(s, &m, &received, nullptr, nullptr) == SOCKET_ERROR)
        return SOCKET_ERROR;
    for (WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&m); c != nullptr; c = WSA_CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            IN_PKTINFO info;
            std::memcpy(&info, WSA_CMSG_DATA(c), sizeof info);
            *local = reply_source_address(s, info.ipi_addr);
        }
    }
    return static_cast<int>(received);
}

// Sends buf to to from local (INADDR_ANY: the system chooses), once.
int send_from(SOCKET s, const char* buf, int len, const sockaddr* to, int tolen, in_addr local)
{
    if (local.s_addr == INADDR_ANY)
        return sendto(s, buf, len, 0, to, tolen);
    WSABUF piece{static_cast<ULONG>(len), const_cast<char*>(buf)};
    pktinfo_room control{};
    WSAMSG m{};
    m.name = const_cast<sockaddr*>(to);
    m.namelen = tolen;
    m.lpBuffers = &piece;
    m.dwBufferCount = 1;
    m.Control = WSABUF{sizeof control.bytes, control.bytes};
    WSACMSGHDR* c = WSA_CMSG_FIRSTHDR(&m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = WSA_CMSG_LEN(sizeof(IN_PKTINFO));
    IN_PKTINFO info{};
    info.ipi_addr = local;
    std::memcpy(WSA_CMSG_DATA(c), &info, sizeof info);
    DWORD sent = 0;
    if (WSASendMsg(s, &m, 0, &sent, nullptr, nullptr) == SOCKET_ERROR)
        return SOCKET_ERROR;
    return static_cast<int>(sent);
}

// send_from, waiting for room in the send buffer as wait_for_send_room
// allows.
int send_waiting(SOCKET s, const char* buf, int len, const sockaddr* to, int tolen, in_addr local)
{
    for (;;) {
        int sent = send_from(s, buf, len, to, tolen, local);
        if (sent != SOCKET_ERROR || WSAGetLastError() != WSAEWOULDBLOCK || !wait_for_send_room(s))
            return sent;
    }
}

// Waits until s is readable (or writable); timeout_ms < 0 waits for ever.
// Returns select's result: 1 ready, 0 timed out, SOCKET_ERROR on failure.
int wait_for(SOCKET s, bool writable, int timeout_ms)
{
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval limit{timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    return select(0, writable ? nullptr : &set, writable ? &set : nullptr, nullptr,
                  timeout_ms < 0 ? nullptr : &limit);
}

} // namespace

// Missing from some SDK and mingw-w64 headers: _WSAIOW(IOC_VENDOR, 15).
#ifndef SIO_UDP_NETRESET
#define SIO_UDP_NETRESET 0x9800000F
#endif

int receive_one_now(SOCKET s, char* buf, int len, sockaddr_in* from, in_addr* local)
{
    return receive_with_local(s, buf, len, from, local);
}

int wait_for_datagram(SOCKET s, int timeout_ms)
{
    int ready = wait_for(s, false, timeout_ms);
    if (ready == 0) {
        WSASetLastError(WSAEWOULDBLOCK);
        return SOCKET_ERROR;
    }
    return ready;
}

int receive_datagram(SOCKET s, char* buf, int len, sockaddr* from, socklen_t* fromlen, int timeout_ms)
{
    if (wait_for_datagram(s, timeout_ms) == SOCKET_ERROR)
        return SOCKET_ERROR;
    // Readable: a datagram or a pending error is queued for this one thread.
    return recvfrom(s, buf, len, 0, from, fromlen);
}

int receive_one_within(SOCKET s, char* buf, int len, sockaddr_in* from, in_addr* local, int timeout_ms)
{
    if (wait_for_datagram(s, timeout_ms) == SOCKET_ERROR)
        return SOCKET_ERROR;
    return receive_with_local(s, buf, len, from, local);
}

int send_datagram(SOCKET s, const char* buf, int len, const sockaddr* to, socklen_t tolen)
{
    return send_waiting(s, buf, len, to, tolen, in_addr{});
}

int send_one_from(SOCKET s, const char* buf, int len, const sockaddr_in* to, in_addr local)
{
    return send_waiting(s, buf, len, reinterpret_cast<const sockaddr*>(to), sizeof *to, local);
}

bool wait_for_send_room(SOCKET s)
{
    if (GetTickCount64() < waits_resume_ms) {
        WSASetLastError(WSAEWOULDBLOCK);
        return false;
    }
    int ready = wait_for(s, true, send_room_wait_ms);
    if (ready > 0)
        return true;   // room: the send says whether it is enough
    if (ready == SOCKET_ERROR)
        return false;  // the wait itself failed: its error stands
    waits_resume_ms = GetTickCount64() + send_room_rest_ms;
    WSASetLastError(WSAEWOULDBLOCK);
    return false;
}

void use_nonblocking_receive(SOCKET s)
{
    u_long nonblocking = 1;
    ioctlsocket(s, FIONBIO, &nonblocking);
}

void claim_port_exclusively(SOCKET s)
{
    // Without it another program may bind one address (127.0.0.1:4040, say)
    // over our wildcard bind and silently take that address's traffic.
    BOOL exclusive = TRUE;
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
               sizeof exclusive);
}

void ignore_port_unreachable(SOCKET s)
{
    // By default an ICMP "port unreachable" drawn by an earlier sendto makes
    // the next recvfrom fail with WSAECONNRESET, so a client that closed its
    // socket before its reply arrived would end the service.
    BOOL report = FALSE;
    DWORD returned = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
    // Likewise an ICMP "TTL expired" would fail it with WSAENETRESET.
    WSAIoctl(s, SIO_UDP_NETRESET, &report, sizeof report, nullptr, 0, &returned, nullptr, nullptr);
}

bool destination_error(int error)
{
    // From the WinSock sendto() reference. Our socket is a bound, unconnected
    // UDP socket and the flags are 0, so these can only be about the address
    // the reply goes to.
    switch (error) {
    case WSAEINVAL:         // an address the service refuses (wine: port 0)
    case WSAEACCES:         // a broadcast address without SO_BROADCAST
    case WSAEADDRNOTAVAIL:  // not a valid remote address (ADDR_ANY, port 0)
    case WSAEAFNOSUPPORT:   // not an address of the socket's family
    case WSAENETUNREACH:    // the network cannot be reached from this host
    case WSAEHOSTUNREACH:   // the remote host cannot be reached from this host
    case WSAECONNRESET:     // an earlier reply drew "port unreachable" (if the switch above was refused)
    case WSAENETRESET:      // an earlier reply's time to live expired (likewise)
    case WSAEWOULDBLOCK:    // no room for it in time: replies to others hold the buffer
        return true;
    default:                // WSAENOTSOCK, WSAENETDOWN, WSAENOBUFS, ...: our socket or our host
        return false;
    }
}

int learn_request_destination(SOCKET s)
{
    DWORD on = 1;
    if (setsockopt(s, IPPROTO_IP, IP_PKTINFO, reinterpret_cast<const char*>(&on), sizeof on) != 0)
        return SOCKET_ERROR;
    GUID id = WSAID_WSARECVMSG;
    DWORD returned = 0;
    if (WSAIoctl(s, SIO_GET_EXTENSION_FUNCTION_POINTER, &id, sizeof id, &local_addresses.receive_message,
                 sizeof local_addresses.receive_message, &returned, nullptr, nullptr) != 0) {
        local_addresses.receive_message = nullptr;
        return SOCKET_ERROR;
    }
    read_own_addresses(s);
    return 0;
}

void size_receive_queue(SOCKET s)
{
    int size = 256 * 1024;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
}
