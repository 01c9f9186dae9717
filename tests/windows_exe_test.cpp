// The Windows executable, run under wine as a detached process (no console),
// on the wire and on standard output: the same lines and replies as on Linux,
// with the platform's own error numbers.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <poll.h>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#if !defined(WINE_SERVER) || !defined(WINE_PREFIX)
#error the wine server and prefix must be given
#endif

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

// The look-up's error in the system's words, with no full stop and space
// of Windows' message at the line's end.
TEST(WindowsClient, HostThatCannotBeFoundIsSaidWithoutTheMessagesFullStop)
{
    auto [status, out] = run_windows_client("--host no.such.host.invalid A 1");
    EXPECT_EQ(status, 2) << out;
    const std::string start = "External_Control_UDP_client: cannot find host no.such.host.invalid: ";
    ASSERT_EQ(out.rfind(start, 0), 0u) << out;
    ASSERT_GT(out.size(), start.size() + 1) << "no words for the error: " << out;
    EXPECT_EQ(out.find('\n'), out.size() - 1) << "one line: " << out;
    EXPECT_EQ(std::string(" .").find(out[out.size() - 2]), std::string::npos) << "[" << out << "]";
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

// ---- which call answers: the reply's source on a host of several addresses --

// A reply leaves from its request's destination (WSASendMsg with IP_PKTINFO)
// only when that is one of the host's own addresses, and from where the
// system chooses (sendto) otherwise. Wine's WSASendMsg ignores the source it
// is given, so the reply's source address cannot show which call answered;
// wine's relay trace can: with ECU_WINEDEBUG=-all,+relay the launcher runs
// the executable so, and the prefix's registry limits the trace to sendto,
// WSASendMsg, WSAIoctl and select (tests/CMakeLists.txt), each named on
// standard error before it is made.

void run_wine_server(const char* arg)
{
    pid_t pid = fork();
    if (pid == 0) {
        setenv("WINEPREFIX", WINE_PREFIX, 1);
        execl(WINE_SERVER, WINE_SERVER, arg, static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    if (pid > 0)
        waitpid(pid, &status, 0);
}

// Stops the prefix's wine server, if one runs, and waits until it is gone.
// Wine's server makes the program's sockets: it must run in the test's own
// network namespace, and none may be left there for the tests after.
void stop_wine_server()
{
    run_wine_server("-k");
    run_wine_server("-w");
}

// The ws2_32 calls the program has made so far, by name, in order, as the
// relay trace names them ("0024:Call ws2_32.sendto(...) ret=...").
class winsock_calls {
public:
    explicit winsock_calls(responder_process& responder) : responder_(responder) {}

    // How many calls named name have been made so far.
    std::size_t calls(const std::string& name)
    {
        read();
        std::size_t n = 0;
        for (const auto& call : names_)
            n += call == name;
        return n;
    }
    // The calls that send a reply, in order.
    std::vector<std::string> sends()
    {
        read();
        std::vector<std::string> found;
        for (const auto& call : names_)
            if (call == "sendto" || call == "WSASendMsg")
                found.push_back(call);
        return found;
    }
    // Every call traced so far.
    std::size_t all()
    {
        read();
        return names_.size();
    }

private:
    void read()
    {
        text_ += responder_.error_output();
        std::size_t end;
        while ((end = text_.find('\n')) != std::string::npos) {
            std::string line = text_.substr(0, end);
            text_.erase(0, end + 1);
            const std::string mark = ":Call ws2_32.";
            std::size_t at = line.find(mark);
            if (at != std::string::npos) {
                at += mark.size();
                names_.push_back(line.substr(at, line.find('(', at) - at));
            }
        }
    }

    responder_process& responder_;
    std::string text_;
    std::vector<std::string> names_;
};

constexpr const char* from_destination = "WSASendMsg";
constexpr const char* system_choice = "sendto";

// The host the requests come from and go to: link ecu-a with 10.66.0.1/16
// and a second address, 10.66.0.2/16; link ecu-b with 10.66.5.1/24, a subnet
// inside the first (as a VPN or a virtual switch inside a site's network
// gives); link ecu-c with 10.88.0.1/16, to be replaced while the program
// runs. The default route leads out of ecu-a, so that the limited broadcast
// and multicast have a way out (and come back to this host's own sockets).
bool make_links()
{
    return std::system("ip link add ecu-a type veth peer name ecu-a-end"
                       " && ip address add 10.66.0.1/16 dev ecu-a && ip address add 10.66.0.2/16 dev ecu-a"
                       " && ip link set ecu-a-end up && ip link set ecu-a up"
                       " && ip link add ecu-b type veth peer name ecu-b-end"
                       " && ip address add 10.66.5.1/24 dev ecu-b"
                       " && ip link set ecu-b-end up && ip link set ecu-b up"
                       " && ip link add ecu-c type veth peer name ecu-c-end"
                       " && ip address add 10.88.0.1/16 dev ecu-c"
                       " && ip link set ecu-c-end up && ip link set ecu-c up"
                       " && ip route add default dev ecu-a") == 0;
}

// A network namespace of the test's own with those links, and a wine server
// started in it and stopped at the end; the program traced.
class WindowsReplySource : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!own_network())
            GTEST_SKIP() << "no network namespace of the test's own here (" << std::strerror(errno) << ")";
        stop_wine_server();
        if (!make_links())
            GTEST_SKIP() << "cannot make veth links here";
        setenv("ECU_WINEDEBUG", "-all,+relay", 1);
        responder.emplace(no_console);
        calls.emplace(*responder);
        // The trace goes to a pipe that wine's own helper processes, started
        // by the new server, fill too: it is read while the program starts.
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (!responder->wait_for_output(ready_line, 20ms) && std::chrono::steady_clock::now() < deadline)
            calls->calls("");   // reads the pipe
        ASSERT_TRUE(responder->wait_for_output(ready_line, 0ms)) << responder->output();
        fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    }
    void TearDown() override
    {
        if (fd >= 0)
            close(fd);
        calls.reset();
        responder.reset();
        stop_wine_server();
    }

    // Sends a request to address:4040 and waits for its reply, which must be
    // the status record; then the name of the call that sent it.
    std::string answering_call(const char* address)
    {
        std::size_t sent_before = calls->sends().size();
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(responder_port);
        inet_pton(AF_INET, address, &to.sin_addr);
        bytes request = make_datagram("Src", ++number, 97);
        if (sendto(fd, request.data(), request.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) !=
            static_cast<ssize_t>(request.size()))
            return "no request sent: "s + std::strerror(errno);
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) != 1)
            return "no reply";
        bytes reply(65536);
        ssize_t n = recv(fd, reply.data(), reply.size(), 0);
        reply.resize(n < 0 ? 0 : static_cast<std::size_t>(n));
        if (reply != expected_reply())
            return "a reply other than the status record";
        // The reply came, so its call is named already; read until it is.
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (calls->sends().size() <= sent_before && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(2ms);
        auto sends = calls->sends();
        if (sends.size() != sent_before + 1)
            return "sends traced: " + std::to_string(sends.size() - sent_before);
        return sends.back();
    }

    std::optional<responder_process> responder;
    std::optional<winsock_calls> calls;
    int fd = -1;
    std::uint32_t number = 0;
};

struct answering_call_case {
    const char* name;
    const char* address;
    const char* call;
};

const answering_call_case answering_call_cases[] = {
    {"first address of a link", "10.66.0.1", from_destination},
    {"second address of the same link", "10.66.0.2", from_destination},
    {"address of a 24-bit subnet inside that link's 16", "10.66.5.1", from_destination},
    {"broadcast of the 24-bit subnet inside the 16", "10.66.5.255", system_choice},
    {"broadcast of the 16-bit subnet", "10.66.255.255", system_choice},
    {"limited broadcast", "255.255.255.255", system_choice},
    {"multicast to all hosts", "224.0.0.1", system_choice},
    {"second loopback address", "127.0.0.2", from_destination},
    {"the second address again", "10.66.0.2", from_destination},
    {"the inner subnet's broadcast again", "10.66.5.255", system_choice},
};

// Overlapping subnets: the inner subnet's broadcast is no address of the
// host's, whatever subnet of the outer one it lies in.
TEST_F(WindowsReplySource, OnlyTheHostsOwnAddressesAnswerFromThemselves)
{
    for (const auto& c : answering_call_cases)
        EXPECT_EQ(answering_call(c.address), c.call) << c.name << ": a request to " << c.address;
    EXPECT_TRUE(responder->running());
}

// An address replaced while the program runs: the new subnet's broadcast is
// never answered from itself, although the old subnet holds it, and the new
// address is answered from itself once the list has been read again (at most
// a second after the last reading), from then on.
TEST_F(WindowsReplySource, AddressReplacedWhileRunningIsToldByTheListReadAgain)
{
    EXPECT_EQ(answering_call("10.88.0.1"), from_destination);
    ASSERT_EQ(std::system("ip address del 10.88.0.1/16 dev ecu-c && ip address add 10.88.3.1/24 dev ecu-c"),
              0);
    EXPECT_EQ(answering_call("10.88.3.255"), system_choice);

    std::string call;
    auto deadline = std::chrono::steady_clock::now() + patience;
    while ((call = answering_call("10.88.3.1")) == system_choice && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(20ms);   // the list is read again a second after the last time
    EXPECT_EQ(call, from_destination) << "the new address never answered from itself";
    EXPECT_EQ(answering_call("10.88.3.255"), system_choice);
    EXPECT_EQ(answering_call("10.88.3.1"), from_destination);
}

// An address added while the program runs, once the list is a second old:
// its very first request is answered from it, the list read again for it
// before the reply goes, not for the next one.
TEST_F(WindowsReplySource, AddressAddedWhileRunningAnswersItsFirstRequestFromItself)
{
    // The list was read before the ready line and not since: once this long
    // has passed it is old enough to be read again (a lower bound, which a
    // slow machine only passes by more).
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_EQ(std::system("ip address add 10.88.7.1/24 dev ecu-c"), 0);
    EXPECT_EQ(answering_call("10.88.7.1"), from_destination);
    EXPECT_EQ(answering_call("10.88.7.1"), from_destination);
}

// The list costs nothing for a request to one of the host's own addresses
// and at most one reading a second for any other: never a WinSock call more
// per datagram in a steady stream.
TEST_F(WindowsReplySource, ListIsReadNoMoreThanOnceASecond)
{
    std::size_t readings = calls->calls("WSAIoctl");
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(answering_call(i % 2 ? "10.66.0.2" : "127.0.0.2"), from_destination) << i;
    EXPECT_EQ(calls->calls("WSAIoctl"), readings) << "the list read for the host's own addresses";

    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20; ++i)
        ASSERT_EQ(answering_call("10.66.5.255"), system_choice) << i;
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(calls->calls("WSAIoctl") - readings, static_cast<std::size_t>(seconds.count()) + 1)
        << "readings of the list in " << seconds.count() << " s and 20 requests to a broadcast address";
}

// A controller that sends in bursts: the datagrams queued behind the first
// are taken by receives that do not wait, so the loop waits (select) about
// once a burst, not once a datagram; and an idle program makes no call.
TEST_F(WindowsReplySource, BurstsCostFewerThanOneSelectPerFourRepliesAndIdleNone)
{
    constexpr int bursts = 20;
    constexpr int burst = 16;
    udp_client client;
    std::size_t selects = calls->calls("select");
    for (int b = 0; b < bursts; ++b) {
        for (int i = 0; i < burst; ++i)
            client.send(make_datagram("Bur", static_cast<std::uint32_t>(b * burst + i), 97));
        for (int i = 0; i < burst; ++i) {
            auto reply = client.receive();
            ASSERT_TRUE(reply) << "burst " << b << ": reply " << i << " never came";
            ASSERT_EQ(*reply, expected_reply());
        }
        calls->calls("");   // reads the trace as it comes
    }
    ASSERT_TRUE(responder->wait_for_output("Bur - " + std::to_string(bursts * burst - 1) + "\n"));
    std::size_t used = calls->calls("select") - selects;
    std::printf("%zu selects for %d replies in bursts of %d\n", used, bursts * burst, burst);
    EXPECT_LT(used * 4, static_cast<std::size_t>(bursts * burst))
        << used << " selects for " << bursts * burst << " replies";

    // Idle: not one call in a second (the wait under way was named when it began).
    std::size_t before = calls->all();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(calls->all(), before) << "calls made while idle";
}

} // namespace
