// The Windows executable, run under wine as a detached process (no console),
// on the wire and on standard output: the same lines and replies as on Linux,
// with the platform's own error numbers.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cstdio>
#include <utility>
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

// Runs the Windows client under wine with args; its exit status and what it
// wrote (standard error after standard output), with the line ends as on
// Linux.
std::pair<int, std::string> run_windows_client(const std::string& args)
{
    std::string text;
    FILE* p = popen((WINDOWS_CLIENT_PATH " " + args + " 2>&1 </dev/null").c_str(), "r");
    if (p == nullptr)
        return {-1, "popen failed"};
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    int status = pclose(p);
    std::erase(text, '\r');
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, text};
}

// The client, built for Windows too, against the Windows executable.
TEST_F(WindowsExe, ClientShowsTheStatusRecord)
{
    auto [status, out] = run_windows_client("ABC 256");
    EXPECT_EQ(status, 0) << out;
    EXPECT_EQ(out.substr(0, out.find("00000010:")),
              "Sent 97 bytes to 127.0.0.1:4040: tag \"ABC\", number 256.\n"
              "Reply of 256 bytes from 127.0.0.1:4040:\n"
              "00000000: 4543 0001 0000 0004 0632 0103 0300 0500  EC.......2......\n");
    EXPECT_TRUE(out.ends_with("000000f0: 0000 0000 0000 0000 0000 0000 0000 0000  ................\n"
                              "The expected 256-byte status record.\n"))
        << out;
    ASSERT_TRUE(responder.wait_for_output("ABC - 256\n"));
    EXPECT_EQ(responder.output(), std::string(ready_line) + "ABC - 256\n");
}

TEST(WindowsClient, NoReplyInTimeGivesStatus2)
{
    auto [status, out] = run_windows_client("--port 4041 --timeout 0.5 Nob 1");
    EXPECT_EQ(status, 2) << out;
    EXPECT_EQ(out, "Sent 97 bytes to 127.0.0.1:4041: tag \"Nob\", number 1.\n"
                   "External_Control_UDP_client: no reply from 127.0.0.1:4041 within 0.5 s\n");
}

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

// Requests to other loopback addresses take the path that learns each one's
// local address (WSARecvMsg) and sends from it (WSASendMsg): each is
// answered once, exactly. Wine drops WSASendMsg's control message, so the
// reply's source address is the system's choice here (docs/testing.md).
TEST_F(WindowsExe, RequestsToEachLocalAddressAreAnswered)
{
    udp_client client;
    std::string expected(ready_line);
    std::uint32_t number = 0;
    for (const char* address : {"127.0.0.2", "127.0.1.1", "127.0.0.1"}) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(responder_port);
        inet_pton(AF_INET, address, &to.sin_addr);
        bytes request = make_datagram("Loc", ++number, 97);
        ASSERT_EQ(sendto(client.fd(), request.data(), request.size(), 0,
                         reinterpret_cast<sockaddr*>(&to), sizeof to),
                  static_cast<ssize_t>(request.size()));
        auto reply = client.receive();
        ASSERT_TRUE(reply) << "no reply to a request to " << address;
        EXPECT_EQ(*reply, expected_reply()) << address;
        expected += summary_line(request);
    }
    EXPECT_FALSE(client.receive(100ms)) << "one request, one reply";
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
    EXPECT_EQ(responder.output(), expected);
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
