// Internal to socket_batch_linux.cpp: the one control message that carries a
// datagram's local address, IP_PKTINFO (ip(7)).
//
// Rule: on a receive ipi_spec_dst is the address the datagram was sent to,
// or for a broadcast or multicast the receiving link's own address; on a
// send ipi_spec_dst is the source address to use and ipi_ifindex 0 leaves
// the link to the routing table. INADDR_ANY means none, both ways.
//
// Relies on IP_PKTINFO and struct in_pktinfo, which CMake checks for.
#pragma once

#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

// Room for that one control message, aligned as its header wants it.
struct pktinfo_room {
    alignas(cmsghdr) unsigned char bytes[CMSG_SPACE(sizeof(in_pktinfo))];
};

// The local address a received message reports, or INADDR_ANY when it
// carries none (the option is off, or the room was too small).
inline in_addr pktinfo_local(msghdr* m)
{
    for (cmsghdr* c = CMSG_FIRSTHDR(m); c != nullptr; c = CMSG_NXTHDR(m, c)) {
        if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
            in_pktinfo info;
            std::memcpy(&info, CMSG_DATA(c), sizeof info);
            return info.ipi_spec_dst;
        }
    }
    return in_addr{};
}

// Makes m send from local: its control points at room, which holds the
// message. With INADDR_ANY it carries none, and the system chooses.
inline void pktinfo_attach(msghdr* m, pktinfo_room* room, in_addr local)
{
    if (local.s_addr == htonl(INADDR_ANY)) {
        m->msg_control = nullptr;
        m->msg_controllen = 0;
        return;
    }
    m->msg_control = room->bytes;
    m->msg_controllen = sizeof room->bytes;
    cmsghdr* c = CMSG_FIRSTHDR(m);
    c->cmsg_level = IPPROTO_IP;
    c->cmsg_type = IP_PKTINFO;
    c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
    in_pktinfo info{};
    info.ipi_spec_dst = local;
    std::memcpy(CMSG_DATA(c), &info, sizeof info);
}
