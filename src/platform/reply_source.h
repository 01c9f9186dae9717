// Where a reply leaves from on Windows: from the address its request was
// sent to when that is one of this host's own unicast addresses, else from
// where the system chooses. Windows hands over a request's header
// destination as it is, a broadcast address too, and only an address the
// host holds can be a source.
//
// Rule: free of any Windows header and of any call, so that the rule is
// built and checked on every platform; socket_service_win.cpp reads the
// host's addresses and keeps them in an own_addresses list.
#pragma once

#include <cstdint>

// Room for far more addresses than a host has.
inline constexpr int max_own_addresses = 256;

// How old the list may be before an address missing from it makes it be
// read again: an address added while running is answered from itself
// within about this long, and a stream of requests to a broadcast address
// (never in the list) costs one read of it a second, not one a datagram.
inline constexpr std::uint64_t own_addresses_max_age_ms = 1000;

// The host's own unicast addresses as last read, in host byte order.
struct own_addresses {
    std::uint32_t address[max_own_addresses];
    int count;
    std::uint64_t read_ms;   // when they were read, on a clock of milliseconds
};

// Replaces the list with the count addresses found (host byte order), read at
// now_ms: what it held before goes, the any-address is left out, and at most
// max_own_addresses are kept. Each reading starts the list afresh: a list
// that only grew would run past its room on a host whose interface list is
// read again and again.
void own_addresses_replace(own_addresses* own, const std::uint32_t* found, int count, std::uint64_t now_ms);

enum class reply_source {
    destination,     // the request's destination, one of the host's own
    system_choice,   // where the system chooses (the receiving link's own for a broadcast)
    read_again,      // missing from a list older than own_addresses_max_age_ms:
                     // read the list, then ask again
};

// Where the reply to a request sent to destination (host byte order) leaves
// from, at now_ms on the list's clock. The destination when it is in the
// list, or in the loopback network 127.0.0.0/8, all of which Windows holds
// as its own (but for that network's own address and its broadcast); the
// system's choice for the limited broadcast, a multicast address, an
// address of 0.0.0.0/8, and for any other address missing from a list read
// less than own_addresses_max_age_ms ago (a subnet's broadcast, or an
// address no longer the host's); else read_again.
reply_source reply_source_for(const own_addresses& own, std::uint32_t destination, std::uint64_t now_ms);
