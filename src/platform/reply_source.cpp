// The reply source rule of reply_source.h. Pure rules over the caller's
// list and clock: no call, no state, built on every platform.
#include "reply_source.h"

namespace {

constexpr std::uint32_t limited_broadcast = 0xFFFFFFFF;

bool in_network(std::uint32_t address, std::uint32_t network, int prefix_bits)
{
    // prefix_bits must be 1 to 32, since shifting a 32-bit value by 32 is undefined; 8 gives the
    // mask 0xFF000000.
    std::uint32_t mask = ~std::uint32_t{0} << (32 - prefix_bits);
    return (address & mask) == network;
}

bool listed(const own_addresses& own, std::uint32_t address)
{
    for (int i = 0; i < own.count; ++i)
        if (own.address[i] == address)
            return true;
    return false;
}

} // namespace

void own_addresses_replace(own_addresses* own, const std::uint32_t* found, int count, std::uint64_t now_ms)
{
    own->count = 0;
    // Set even when nothing was found, so an empty list also counts as fresh.
    own->read_ms = now_ms;
    for (int i = 0; i < count && own->count < max_own_addresses; ++i)
        if (found[i] != 0)
            own->address[own->count++] = found[i];
}

reply_source reply_source_for(const own_addresses& own, std::uint32_t destination, std::uint64_t now_ms)
{
    // Decided before the list is looked at, so these destinations never cause a new read.
    if (destination == limited_broadcast || in_network(destination, 0xE0000000, 4) ||
        in_network(destination, 0x00000000, 8))
        return reply_source::system_choice;
    if (in_network(destination, 0x7F000000, 8)) {
        std::uint32_t host = destination & 0x00FFFFFF;
        return host == 0 || host == 0x00FFFFFF ? reply_source::system_choice : reply_source::destination;
    }
    if (listed(own, destination))
        return reply_source::destination;
    // With read_ms 5000, a miss at 5999 gives system_choice and one at 6000 read_again; asking
    // again after own_addresses_replace with the same now_ms finds age 0, so it cannot repeat.
    return now_ms - own.read_ms >= own_addresses_max_age_ms ? reply_source::read_again
                                                            : reply_source::system_choice;
}
