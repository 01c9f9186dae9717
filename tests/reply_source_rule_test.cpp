// The Windows rule for a reply's source address, checked on every platform:
// the request's destination only when it is one of the host's own unicast
// addresses, the system's choice for everything else, and the host's list
// read again, at most once a second, for an address missing from it.
#include "case_name.h"
#include "reply_source.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ostream>

// By name in a failure's message.
void PrintTo(reply_source source, std::ostream* os)
{
    switch (source) {
    case reply_source::destination: *os << "destination"; break;
    case reply_source::system_choice: *os << "system_choice"; break;
    case reply_source::read_again: *os << "read_again"; break;
    }
}

namespace {

std::uint32_t ip(const char* dotted)
{
    in_addr a{};
    inet_pton(AF_INET, dotted, &a);
    return ntohl(a.s_addr);
}

// A host with overlapping subnets (10.66.0.1/16 on one link, 10.66.5.1/24 on
// another), a second address on the first link, and one on a /31 link,
// where both addresses are hosts; read at 5 s.
own_addresses host_list()
{
    own_addresses own{};
    for (const char* a : {"10.66.0.1", "10.66.5.1", "10.66.0.2", "192.168.7.0"})
        own.address[own.count++] = ip(a);
    own.read_ms = 5000;
    return own;
}

constexpr std::uint64_t fresh = 5999;   // the list read less than a second ago
constexpr std::uint64_t old = 6000;     // a second old: may be read again

struct source_case {
    const char* name;
    const char* destination;
    std::uint64_t now_ms;
    reply_source source;
};

const source_case source_cases[] = {
    {"first own address", "10.66.0.1", old, reply_source::destination},
    {"second address of the same link", "10.66.0.2", old, reply_source::destination},
    {"own address of the smaller overlapping subnet", "10.66.5.1", fresh, reply_source::destination},
    {"own address ending in 0 on a 31-bit link", "192.168.7.0", old, reply_source::destination},
    {"broadcast of the smaller overlapping subnet", "10.66.5.255", fresh, reply_source::system_choice},
    {"broadcast of the larger subnet", "10.66.255.255", fresh, reply_source::system_choice},
    {"all-zero host of the larger subnet", "10.66.0.0", fresh, reply_source::system_choice},
    {"another host in an own subnet", "10.66.5.7", fresh, reply_source::system_choice},
    {"subnet broadcast, list a second old", "10.66.5.255", old, reply_source::read_again},
    {"address added since, list fresh", "10.88.3.1", fresh, reply_source::system_choice},
    {"address added since, list a second old", "10.88.3.1", old, reply_source::read_again},
    {"limited broadcast", "255.255.255.255", old, reply_source::system_choice},
    {"multicast, lowest", "224.0.0.1", old, reply_source::system_choice},
    {"multicast, highest", "239.255.255.255", old, reply_source::system_choice},
    {"this network", "0.0.0.0", old, reply_source::system_choice},
    {"loopback", "127.0.0.1", old, reply_source::destination},
    {"second loopback address", "127.0.0.2", fresh, reply_source::destination},
    {"host name's loopback address", "127.0.1.1", fresh, reply_source::destination},
    {"loopback network's own address", "127.0.0.0", old, reply_source::system_choice},
    {"loopback broadcast", "127.255.255.255", old, reply_source::system_choice},
};

class ReplySourceWin : public ::testing::TestWithParam<source_case> {};

TEST_P(ReplySourceWin, FromTheDestinationOnlyWhenItIsTheHostsOwn)
{
    const auto& c = GetParam();
    EXPECT_EQ(reply_source_for(host_list(), ip(c.destination), c.now_ms), c.source);
}

INSTANTIATE_TEST_SUITE_P(ReplySourceWin, ReplySourceWin, ::testing::ValuesIn(source_cases), case_name{});

// Read again, the list holds the address added meanwhile, and a broadcast
// stays the system's, read again no sooner than a second later.
TEST(ReplySourceWinList, ReadAgainAnswersANewAddressFromItselfAndNoMoreThanOnceASecond)
{
    own_addresses own = host_list();
    EXPECT_EQ(reply_source_for(own, ip("10.88.3.1"), 7000), reply_source::read_again);
    own.address[own.count++] = ip("10.88.3.1");
    own.read_ms = 7000;
    EXPECT_EQ(reply_source_for(own, ip("10.88.3.1"), 7000), reply_source::destination);
    EXPECT_EQ(reply_source_for(own, ip("10.88.3.255"), 7000), reply_source::system_choice);
    EXPECT_EQ(reply_source_for(own, ip("10.88.3.255"), 7999), reply_source::system_choice);
    EXPECT_EQ(reply_source_for(own, ip("10.88.3.255"), 8000), reply_source::read_again);
}

// An empty list (none read, or none could be): only loopback is known.
TEST(ReplySourceWinList, EmptyListKnowsOnlyLoopback)
{
    own_addresses own{};
    EXPECT_EQ(reply_source_for(own, ip("127.0.0.2"), 0), reply_source::destination);
    EXPECT_EQ(reply_source_for(own, ip("10.66.0.1"), 0), reply_source::system_choice);
    EXPECT_EQ(reply_source_for(own, ip("10.66.0.1"), 1000), reply_source::read_again);
}

// Each reading replaces the list: a host read again hundreds of times (one
// request a second to an address missing from it) keeps just its own
// addresses, the one added meanwhile among them, and never more than the
// list's room, whatever the interface list returns.
TEST(ReplySourceWinList, EachReadingReplacesTheListAndKeepsWithinItsRoom)
{
    own_addresses own = host_list();
    const std::uint32_t found[] = {ip("10.66.0.1"), 0, ip("127.0.0.1"), ip("10.66.5.1")};
    for (std::uint64_t reading = 1; reading <= 300; ++reading)
        own_addresses_replace(&own, found, 4, 6000 + reading * 1000);
    ASSERT_EQ(own.count, 3) << "the any-address is no address of the host's";
    EXPECT_EQ(own.address[0], ip("10.66.0.1"));
    EXPECT_EQ(own.address[1], ip("127.0.0.1"));
    EXPECT_EQ(own.address[2], ip("10.66.5.1"));
    EXPECT_EQ(own.read_ms, 306000u);
    EXPECT_EQ(reply_source_for(own, ip("10.66.0.2"), 306999), reply_source::system_choice)
        << "an address gone from the interface list";

    const std::uint32_t added[] = {ip("10.66.0.1"), ip("10.88.3.1")};
    own_addresses_replace(&own, added, 2, 307000);
    EXPECT_EQ(own.count, 2);
    EXPECT_EQ(reply_source_for(own, ip("10.88.3.1"), 307000), reply_source::destination);

    static std::uint32_t many[max_own_addresses + 10];
    for (int i = 0; i < max_own_addresses + 10; ++i)
        many[i] = ip("10.77.0.1") + static_cast<std::uint32_t>(i);
    own_addresses_replace(&own, many, max_own_addresses + 10, 308000);
    EXPECT_EQ(own.count, max_own_addresses);
}

} // namespace
