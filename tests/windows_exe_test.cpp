// The Windows executable, run under wine as a detached process (no console),
// on the wire and on standard output: the same lines and replies as on Linux,
// with the platform's own error numbers.
#include "case_name.h"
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

TEST_F(WindowsExe, SummaryLinesAreExactToTheByte)
{
    expect_summary_lines(responder);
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
    expect_two_clients_answered(responder);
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

// Requests forged from sources no reply can reach (anyone can forge one):
// each failed send is reported with WinSock's number and the service goes on.
struct forged_source_case {
    const char* name;
    std::uint32_t address;
    std::uint16_t port;
};

const forged_source_case forged_source_cases[] = {
    {"unroutable_host", 0x0A090909, 5555},   // 10.9.9.9, with only loopback here
    {"broadcast_address", 0x7FFFFFFF, 5555},
    {"port_0", INADDR_LOOPBACK, 0},
};

class WindowsExeForgedSource : public ::testing::TestWithParam<forged_source_case> {};

TEST_P(WindowsExeForgedSource, IsReportedAndTheServiceGoesOn)
{
    const auto& c = GetParam();
    responder_process responder(no_console);
    ASSERT_TRUE(responder.wait_ready()) << responder.output();
    if (!send_forged(c.address, c.port, make_datagram("Fgd", std::nullopt, 97, 0)))
        GTEST_SKIP() << "no raw socket here to forge a source";

    ASSERT_TRUE(responder.wait_for_output("Fgd - 0\nERROR: sendto failed with error 100"))
        << responder.output();
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Aft", 1, 97))) << responder.output();
    ASSERT_TRUE(responder.wait_for_output("Aft - 1\n"));
    const std::string& out = responder.output();
    std::string error_line = out.substr(out.find("ERROR:"));
    error_line = error_line.substr(0, error_line.find('\n') + 1);
    EXPECT_EQ(out, std::string(ready_line) + "Fgd - 0\n" + error_line + "Aft - 1\n");
    EXPECT_TRUE(responder.running());
    EXPECT_EQ(responder.error_output(), "");
}

INSTANTIATE_TEST_SUITE_P(WindowsExe, WindowsExeForgedSource, ::testing::ValuesIn(forged_source_cases),
                         case_name{});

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
