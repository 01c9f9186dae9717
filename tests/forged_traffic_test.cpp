// Forged traffic that must neither stall the loop nor start an exchange that
// never ends: requests from the ports of services that answer every
// datagram, and requests from hosts on a link that never answer ARP.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

// A UDP socket of the test's own on 127.0.0.1:port, standing in for the
// service there: it counts what comes to it.
class service_port {
public:
    explicit service_port(std::uint16_t port)
    {
        fd_ = loopback_udp_socket(port);
        bound_ = fd_ >= 0;
    }
    ~service_port() { close(fd_); }
    service_port(const service_port&) = delete;
    service_port& operator=(const service_port&) = delete;

    bool bound() const { return bound_; }
    // Datagrams that come within limit of each other, the first within first.
    int datagrams(std::chrono::milliseconds first, std::chrono::milliseconds limit = 300ms)
    {
        int n = 0;
        char buffer[65536];
        pollfd p{fd_, POLLIN, 0};
        while (poll(&p, 1, static_cast<int>((n == 0 ? first : limit).count())) > 0 &&
               recv(fd_, buffer, sizeof buffer, 0) >= 0)
            ++n;
        return n;
    }

private:
    int fd_ = -1;
    bool bound_ = false;
};

// ---- requests from the ports of answering services ---------------------------

// A request forged from the port of a service that answers every datagram
// (echo, chargen, DNS, NTP, SNMP, ...) is summarised but not answered: the
// service would answer the reply, and the two would go on for ever. From
// any other port, privileged or not, it is answered.
struct source_port_case {
    const char* name;
    std::uint16_t port;
    bool answered;
};

const source_port_case source_port_cases[] = {
    {"echo_7", 7, false},
    {"discard_9", 9, false},
    {"daytime_13", 13, false},
    {"qotd_17", 17, false},
    {"chargen_19", 19, false},
    {"time_37", 37, false},
    {"DNS_53", 53, false},
    {"TFTP_69", 69, false},
    {"portmapper_111", 111, false},
    {"NTP_123", 123, false},
    {"NetBIOS_137", 137, false},
    {"SNMP_161", 161, false},
    {"CLDAP_389", 389, false},
    {"RIP_520", 520, false},
    {"privileged_1023", 1023, true},
    {"unprivileged_5050", 5050, true},
    {"ephemeral_40000", 40000, true},
};

class RequestFromSourcePort : public ::testing::TestWithParam<source_port_case> {};

TEST_P(RequestFromSourcePort, IsSummarisedAndAnsweredUnlessAServiceAnswersThere)
{
    const auto& c = GetParam();
    service_port service(c.port);
    ASSERT_TRUE(service.bound()) << "cannot bind 127.0.0.1:" << c.port << ": " << std::strerror(errno);
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    bytes request = make_datagram("Rfl", c.port, 97);
    if (!send_forged(INADDR_LOOPBACK, c.port, request))
        GTEST_SKIP() << "raw sockets refused here (" << std::strerror(errno) << ")";
    std::string expected = std::string(ready_line) + summary_line(request);
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
    EXPECT_EQ(service.datagrams(c.answered ? patience : 500ms), c.answered ? 1 : 0);

    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Nxt", 1, 97)));
    ASSERT_TRUE(responder.wait_for_output("Nxt - 1\n"));
    EXPECT_EQ(responder.output(), expected + "Nxt - 1\n");
}

INSTANTIATE_TEST_SUITE_P(Forged, RequestFromSourcePort, ::testing::ValuesIn(source_port_cases),
                         case_name{});

// ---- requests from hosts that never answer ARP -------------------------------

// Removes every error line of text that reads line.
std::string without(std::string text, const std::string& line)
{
    for (auto at = text.find(line); at != std::string::npos; at = text.find(line, at))
        text.erase(at, line.size());
    return text;
}

// In a network namespace of the test's own, a link (veth) with 10.9.0.1/16
// and nobody behind it. Requests forged from 600 addresses on that link, all
// at once: each reply waits for its neighbour's ARP answer, which never
// comes, and holds room in the socket's send buffer until the system gives
// up on the neighbour (some 3 s). The loop must go on all the same: a real
// request sent right after them has its line within half a second (its
// reply may be dropped, with an error line, while the buffer is full), and
// a controller that asks again every half second is answered once the
// system has given up on the neighbours.
TEST(UnresolvedNeighbours, NeverStallTheLoop)
{
    if (!own_network())
        GTEST_SKIP() << "no network namespace of the test's own here (" << std::strerror(errno) << ")";
    if (std::system("ip link add ecu-silent type veth peer name ecu-nobody && "
                    "ip address add 10.9.0.1/16 dev ecu-silent && "
                    "ip link set ecu-nobody up && ip link set ecu-silent up") != 0)
        GTEST_SKIP() << "cannot make a veth link here";
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());

    constexpr int forged = 600;
    std::string expected(ready_line);
    {
        cpu_pin sending_order;
        for (int i = 0; i < forged; ++i) {
            bytes d = make_datagram("Arp", static_cast<std::uint32_t>(i), 97);
            std::uint32_t address = 0x0A090000u + 2 + static_cast<std::uint32_t>(i);   // 10.9.0.2 on
            // To the link's own address, as a real request from there comes.
            if (!send_forged(address, static_cast<std::uint16_t>(20000 + i), d, 0x0A090001u))
                GTEST_SKIP() << "raw sockets refused here (" << std::strerror(errno) << ")";
            expected += summary_line(d);
        }
    }

    udp_client client;
    bytes first = make_datagram("Liv", 0, 97);
    client.send(first);
    expected += summary_line(first);
    EXPECT_TRUE(responder.wait_for_output(summary_line(first), 500ms))
        << "the loop stalled: " << responder.output().size() << " bytes of output";
    auto reply = client.receive(500ms);
    std::uint32_t asked = 1;
    for (auto deadline = std::chrono::steady_clock::now() + patience;
         !reply && std::chrono::steady_clock::now() < deadline; ++asked) {
        bytes again = make_datagram("Liv", asked, 97);
        client.send(again);
        expected += summary_line(again);
        reply = client.receive(500ms);
    }
    ASSERT_TRUE(reply) << "never answered after " << asked << " requests";
    EXPECT_EQ(*reply, expected_reply());
    std::string last = summary_line(make_datagram("Liv", asked - 1, 97));
    ASSERT_TRUE(responder.wait_for_output(last));

    // Every datagram has its line, in the order they came; a reply that
    // could not be taken has its error line after it.
    const std::string full = "ERROR: sendto failed with error 11\n";
    std::string out = responder.output();
    EXPECT_NE(out.find(full), std::string::npos) << "the send buffer never filled up";
    EXPECT_TRUE(without(out, full) == expected) << out;
    EXPECT_TRUE(responder.running());
}

// ---- a request from no address at all -------------------------------------

// A broadcast on the link from address 0.0.0.0 (as a host that has no
// address yet sends it) is taken by the system. The system delivers a
// datagram sent back to 0.0.0.0 to this host itself: answered, the reply
// would land on whatever service of this host listens on that port, even one
// that listens on 127.0.0.1 only, and one that answers every datagram would
// answer it for ever. The same goes for every source in 0.0.0.0/8, which
// names no host (a reply there leaves by whatever route the host has, or
// fails). Such a request is summarised and not answered.
struct no_address_case {
    const char* name;
    std::uint32_t source;
};

const no_address_case no_address_cases[] = {
    {"0.0.0.0", 0x00000000},
    {"0.1.2.3", 0x00010203},
};

class RequestFromNoAddress : public ::testing::TestWithParam<no_address_case> {};

TEST_P(RequestFromNoAddress, IsSummarisedAndNotAnswered)
{
    if (!own_network())
        GTEST_SKIP() << "no network namespace of the test's own here (" << std::strerror(errno) << ")";
    if (std::system("ip link add ecu-link type veth peer name ecu-peer && "
                    "ip address add 10.9.0.1/16 dev ecu-link && "
                    "ip link set ecu-peer up && ip link set ecu-link up") != 0)
        GTEST_SKIP() << "cannot make a veth link here";
    service_port service(5050);
    ASSERT_TRUE(service.bound()) << std::strerror(errno);
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());

    // One Ethernet broadcast frame on the link's far end: IPv4 from the
    // source, port 5050, to 255.255.255.255:4040.
    bytes request = make_datagram("Nil", 7, 97);
    bytes frame(14 + 28, 0);
    std::fill(frame.begin(), frame.begin() + 6, 0xFF);   // to everyone
    frame[6] = 0x02;                                     // from a local address
    frame[11] = 0x01;
    frame[12] = 0x08;                                    // IPv4
    std::uint8_t* ip = &frame[14];
    auto total = static_cast<std::uint16_t>(28 + request.size());
    ip[0] = 0x45;
    ip[2] = static_cast<std::uint8_t>(total >> 8);
    ip[3] = static_cast<std::uint8_t>(total);
    ip[8] = 64;
    ip[9] = IPPROTO_UDP;
    for (int i = 0; i < 4; ++i)
        ip[12 + i] = static_cast<std::uint8_t>(GetParam().source >> (24 - 8 * i));
    std::fill(ip + 16, ip + 20, 0xFF);                   // to 255.255.255.255
    std::uint32_t sum = 0;
    for (int i = 0; i < 20; i += 2)
        sum += static_cast<std::uint32_t>(ip[i] << 8 | ip[i + 1]);
    while (sum > 0xFFFF)
        sum = (sum & 0xFFFF) + (sum >> 16);
    ip[10] = static_cast<std::uint8_t>(~sum >> 8);
    ip[11] = static_cast<std::uint8_t>(~sum);
    std::uint8_t* udp = ip + 20;
    auto udp_length = static_cast<std::uint16_t>(8 + request.size());
    udp[0] = 5050 >> 8;
    udp[1] = 5050 & 0xFF;
    udp[2] = responder_port >> 8;
    udp[3] = responder_port & 0xFF;
    udp[4] = static_cast<std::uint8_t>(udp_length >> 8);
    udp[5] = static_cast<std::uint8_t>(udp_length);   // checksum 0: none
    frame.insert(frame.end(), request.begin(), request.end());

    int raw = socket(AF_PACKET, SOCK_RAW | SOCK_CLOEXEC, 0);
    if (raw < 0)
        GTEST_SKIP() << "packet sockets refused here (" << std::strerror(errno) << ")";
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = static_cast<int>(if_nametoindex("ecu-peer"));
    to.sll_halen = 6;
    std::fill(to.sll_addr, to.sll_addr + 6, 0xFF);
    ssize_t sent = sendto(raw, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
    close(raw);
    ASSERT_EQ(sent, static_cast<ssize_t>(frame.size())) << std::strerror(errno);

    std::string expected = std::string(ready_line) + summary_line(request);
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
    EXPECT_EQ(service.datagrams(500ms), 0) << "the reply went to this host's own port 5050";

    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Nxt", 1, 97)));
    ASSERT_TRUE(responder.wait_for_output("Nxt - 1\n"));
    EXPECT_EQ(responder.output(), expected + "Nxt - 1\n");
}

INSTANTIATE_TEST_SUITE_P(Forged, RequestFromNoAddress, ::testing::ValuesIn(no_address_cases),
                         case_name{});

} // namespace
