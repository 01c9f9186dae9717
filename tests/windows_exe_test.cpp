// The Windows executable, run under wine as a detached process (no console),
// on the wire and on standard output: the same lines and replies as on Linux,
// with the platform's own error numbers.
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace std::string_literals;

constexpr launch_options no_console{.terminal = launch_options::keyboard::none};

class WindowsExe : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(responder.wait_ready()) << responder.output(); }
    void TearDown() override { EXPECT_EQ(responder.error_output(), ""); }

    responder_process responder{no_console};
};

bytes with(bytes d, std::size_t offset, std::initializer_list<std::uint8_t> values)
{
    for (auto v : values)
        d[offset++] = v;
    return d;
}

TEST_F(WindowsExe, SummaryLinesAreExactToTheByte)
{
    struct summary_case {
        const char* name;
        bytes datagram;
        std::string line;
    };
    // In order: the 10-byte case relies on the 300-byte one before it.
    const summary_case cases[] = {
        {"empty", {}, "\0\0\0 - 0\n"s},
        {"tag and 256", with(make_datagram("ABC", std::nullopt, 97, 0), 93, {0, 0, 1, 0}), "ABC - 256\n"},
        {"top bit is negative", make_datagram("Neg", 0x80000000, 120), "Neg - -2147483648\n"},
        {"all ones is -1", make_datagram("xyz", 0xFFFFFFFF, 97), "xyz - -1\n"},
        {"95 bytes: low bytes read as 0", with(make_datagram("Q95", std::nullopt, 95, 0), 93, {1, 2}),
         "Q95 - 16908288\n"},
        {"300 bytes", make_datagram("Big", 0x01020304, 300, 0xEE), "Big - 16909060\n"},
        {"10 bytes after 300: cleared prefix", make_datagram("Sml", std::nullopt, 10, 0xEE), "Sml - 0\n"},
        // No text translation on the way out: LF stays LF, CR and NUL stay.
        {"NUL, CR and LF in the tag", {0x00, 0x0D, 0x0A}, "\0\r\n - 0\n"s},
        {"high bytes in the tag", make_datagram("\xFF\x80\xC3", 5, 200), "\xFF\x80\xC3 - 5\n"},
        {"largest UDP datagram", make_datagram("Max", 65507, 65507), "Max - 65507\n"},
    };
    udp_client client;
    std::string expected(ready_line);
    for (const auto& c : cases) {
        ASSERT_TRUE(answered(client, c.datagram)) << c.name;
        expected += c.line;
        ASSERT_TRUE(responder.wait_for_output(expected)) << c.name << "\n" << responder.output();
        EXPECT_EQ(responder.output(), expected) << c.name;
    }
}

TEST_F(WindowsExe, ReplyIsTheExactStatusRecord)
{
    udp_client client;
    for (std::size_t size : {0, 97, 1500, 65507}) {
        client.send(make_datagram("REQ", 1, size));
        auto reply = client.receive();
        ASSERT_TRUE(reply) << "no reply to a datagram of " << size << " bytes";
        EXPECT_EQ(*reply, expected_reply()) << size;
    }
    EXPECT_FALSE(client.receive(100ms)) << "one request, one reply";
}

TEST_F(WindowsExe, TwoClientsAreEachAnsweredAtTheirOwnPort)
{
    udp_client first;
    udp_client second;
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

// A client that is gone before its reply arrives draws a "port unreachable";
// the service must go on answering the next one.
TEST_F(WindowsExe, ClientGoneBeforeItsReplyDoesNotEndTheService)
{
    for (std::uint32_t i = 0; i < 3; ++i) {
        udp_client gone;
        gone.send(make_datagram("Gon", i, 97));
    }
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Yes", 9, 97))) << responder.output();
    ASSERT_TRUE(responder.wait_for_output("Yes - 9\n"));
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Gon - 0\nGon - 1\nGon - 2\nYes - 9\n");
    EXPECT_TRUE(responder.running());
}

// A datagram from source port 0 (anyone can forge one) cannot be answered;
// its failed send is reported and the service goes on.
TEST_F(WindowsExe, RequestFromPortZeroDoesNotEndTheService)
{
    int raw = socket(AF_INET, SOCK_RAW, IPPROTO_UDP);
    if (raw < 0)
        GTEST_SKIP() << "no raw socket here to send from port 0";
    std::uint8_t packet[8 + 97] = {};
    packet[2] = responder_port >> 8;   // source port 0, destination 4040
    packet[3] = responder_port & 0xFF;
    packet[4] = 0;
    packet[5] = sizeof packet;         // length; checksum 0: none
    packet[8] = 'P';
    packet[9] = '0';
    packet[10] = '!';
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(sendto(raw, packet, sizeof packet, 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(sizeof packet));
    close(raw);

    ASSERT_TRUE(responder.wait_for_output("P0! - 0\nERROR: sendto failed with error "));
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Aft", 1, 97))) << responder.output();
    ASSERT_TRUE(responder.wait_for_output("Aft - 1\n"));
    const std::string& out = responder.output();
    std::string error_line = out.substr(out.find("ERROR:"));
    error_line = error_line.substr(0, error_line.find('\n') + 1);
    EXPECT_EQ(out, std::string(ready_line) + "P0! - 0\n" + error_line + "Aft - 1\n");
}

// With no console there is no key to wait for: the failure ends the run at
// once, with the key read's -1 as the exit code.
TEST(WindowsExeBindFailure, PortInUseIsReportedWithTheWinSockNumber)
{
    port_holder holder;
    responder_process responder(no_console);
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "waited for a key that cannot come";
    ASSERT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 255);
    EXPECT_EQ(responder.output(), "ERROR: bind failed with error 10048\n");
    EXPECT_EQ(responder.error_output(), "");
}

} // namespace
