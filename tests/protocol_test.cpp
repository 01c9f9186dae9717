// The responder on the wire and on standard output: every datagram gets one
// summary line and the exact status reply.
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

class Protocol : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(responder.wait_ready()) << responder.output(); }
    void TearDown() override { EXPECT_EQ(responder.error_output(), ""); }

    responder_process responder;
};

struct summary_case {
    const char* name;
    bytes datagram;
    std::string line;
};

bytes with(bytes d, std::size_t offset, std::initializer_list<std::uint8_t> values)
{
    for (auto v : values)
        d[offset++] = v;
    return d;
}

// In order: later cases rely on what earlier, longer datagrams left behind.
std::vector<summary_case> summary_cases()
{
    using namespace std::string_literals;
    return {
        {"empty", {}, "\0\0\0 - 0\n"s},
        {"tag and 256", with(make_datagram("ABC", std::nullopt, 97, 0), 93, {0, 0, 1, 0}), "ABC - 256\n"},
        {"all ones is -1", make_datagram("xyz", 0xFFFFFFFF, 97), "xyz - -1\n"},
        {"top bit is negative", make_datagram("Neg", 0x80000000, 120), "Neg - -2147483648\n"},
        {"largest positive", make_datagram("Pos", 0x7FFFFFFF, 97), "Pos - 2147483647\n"},
        {"95 bytes: low bytes read as 0", with(make_datagram("Q95", std::nullopt, 95, 0), 93, {1, 2}),
         "Q95 - 16908288\n"},
        {"300 bytes", make_datagram("Big", 0x01020304, 300, 0xEE), "Big - 16909060\n"},
        {"10 bytes after 300: cleared prefix", make_datagram("Sml", std::nullopt, 10, 0xEE), "Sml - 0\n"},
        {"one byte", {'Z'}, "Z\0\0 - 0\n"s},
        {"NUL and control bytes in the tag", {0x00, 0x07, 0x0A}, "\0\a\n - 0\n"s},
        {"high bytes in the tag", make_datagram("\xFF\x80\xC3", 5, 200), "\xFF\x80\xC3 - 5\n"},
        {"longer than 97 reads as its first 97", make_datagram("Lng", 42, 1000), "Lng - 42\n"},
        {"largest UDP datagram", make_datagram("Max", 65507, 65507), "Max - 65507\n"},
        {"short after the largest", make_datagram("Aft", std::nullopt, 50, 0x11), "Aft - 0\n"},
    };
}

TEST_F(Protocol, SummaryLineIsExactForEveryDatagram)
{
    udp_client client;
    std::string expected(ready_line);
    for (const auto& c : summary_cases()) {
        ASSERT_TRUE(answered(client, c.datagram)) << c.name;
        expected += c.line;
        ASSERT_TRUE(responder.wait_for_output(expected)) << c.name;
        EXPECT_EQ(responder.output(), expected) << c.name;
    }
}

TEST_F(Protocol, ReplyIsTheExactStatusRecord)
{
    udp_client client;
    for (std::size_t size : {0, 1, 97, 256, 1500, 65507}) {
        client.send(make_datagram("REQ", 1, size));
        auto reply = client.receive();
        ASSERT_TRUE(reply) << "no reply to a datagram of " << size << " bytes";
        ASSERT_EQ(reply->size(), 256u);
        EXPECT_EQ(*reply, expected_reply()) << size;
        EXPECT_EQ((*reply)[0], 'E');
        EXPECT_EQ((*reply)[1], 'C');
        EXPECT_EQ((*reply)[34], 0x02);
    }
    EXPECT_FALSE(client.receive(100ms)) << "one request, one reply";
}

TEST_F(Protocol, TwoClientsAreEachAnsweredAtTheirOwnPort)
{
    udp_client first;
    udp_client second;
    ASSERT_NE(first.port(), second.port());
    first.send(make_datagram("One", 1, 100));
    second.send(make_datagram("Two", 2, 100));
    first.send(make_datagram("One", 3, 100));
    auto r1 = first.receive();
    auto r2 = second.receive();
    auto r3 = first.receive();
    ASSERT_TRUE(r1 && r2 && r3);
    EXPECT_EQ(*r1, expected_reply());
    EXPECT_EQ(*r2, expected_reply());
    EXPECT_EQ(*r3, expected_reply());
    EXPECT_FALSE(second.receive(100ms));
    std::string lines = "One - 1\nTwo - 2\nOne - 3\n";
    ASSERT_TRUE(responder.wait_for_output(lines));
    EXPECT_EQ(responder.output(), std::string(ready_line) + lines);
}

// Standard output to a file, as a user who logs the run: the lines reach the
// file as soon as the responder waits for the next datagram.
TEST(ProtocolToFile, LinesReachTheFileWhileIdle)
{
    responder_process responder({.output = launch_options::sink::file});
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Fil", 7, 97)));
    ASSERT_TRUE(responder.wait_for_output("Fil - 7\n"));
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Fil - 7\n");
}

TEST(BindFailure, PortInUseIsReportedAndTheKeyEndsTheRun)
{
    port_holder holder;
    responder_process responder;
    // The line is out while the program waits for its key.
    ASSERT_TRUE(responder.wait_for_output("ERROR: bind failed with error 98\n")) << responder.output();
    EXPECT_TRUE(responder.running());
    responder.type("x");
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 'x');
    EXPECT_EQ(responder.output(), "ERROR: bind failed with error 98\n");
    EXPECT_EQ(responder.error_output(), "");
}

TEST(NoControllingTerminal, FailureEndsAtOnceWithStatus255)
{
    port_holder holder;
    responder_process responder({.terminal = launch_options::keyboard::none});
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "waited for a key that cannot come";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    EXPECT_EQ(responder.output(), "ERROR: bind failed with error 98\n");
}

TEST(NoControllingTerminal, ServesUntilTerminated)
{
    responder_process responder({.terminal = launch_options::keyboard::none});
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    for (std::uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(answered(client, make_datagram("Svc", i, 97)));
    ASSERT_TRUE(responder.wait_for_output("Svc - 2\n"));
    responder.signal(SIGTERM);
    auto status = responder.wait_exit();
    ASSERT_TRUE(status);
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Svc - 0\nSvc - 1\nSvc - 2\n");
}

} // namespace

namespace {

// A UDP datagram from source port 0, which any host can forge: no reply can
// be addressed to it, and it must not stop the service for everyone else.
TEST(ForgedSourcePort, PortZeroIsReportedAndTheServiceGoesOn)
{
    int raw = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (raw < 0)
        GTEST_SKIP() << "raw sockets refused here (" << std::strerror(errno)
                     << "): cannot forge a datagram from port 0";
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());

    bytes payload = make_datagram("P00", 5, 97);
    bytes packet(8, 0);
    std::uint16_t length = htons(static_cast<std::uint16_t>(8 + payload.size()));
    std::uint16_t destination = htons(responder_port);
    std::memcpy(&packet[2], &destination, 2);   // source port 0, checksum 0: none
    std::memcpy(&packet[4], &length, 2);
    packet.insert(packet.end(), payload.begin(), payload.end());
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(raw, packet.data(), packet.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(packet.size()));
    close(raw);

    std::string expected = std::string(ready_line) + "P00 - 5\nERROR: sendto failed with error 22\n";
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Aft", 6, 97)));
    ASSERT_TRUE(responder.wait_for_output("Aft - 6\n"));
    EXPECT_EQ(responder.output(), expected + "Aft - 6\n");
    EXPECT_TRUE(responder.running());
}

} // namespace
