// The responder on the wire and on standard output: every datagram gets one
// summary line and the exact status reply.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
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

TEST_F(Protocol, SummaryLineIsExactForEveryDatagram)
{
    expect_summary_lines(responder);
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
    expect_two_clients_answered(responder);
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
    // Not a terminal: control and high bytes reach the file as they are.
    ASSERT_TRUE(answered(client, make_datagram("\x1b[\xff", 8, 97)));
    ASSERT_TRUE(responder.wait_for_output("\x1b[\xff - 8\n"));
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Fil - 7\n\x1b[\xff - 8\n");
}

// On a terminal each tag byte that is not printable ASCII is shown as cat -v
// shows it, so that no datagram can send the terminal a control sequence.
struct visible_tag_case {
    const char* name;
    bytes tag;
    const char* shown;
};

const visible_tag_case visible_tag_cases[] = {
    {"printable", {'A', ' ', '~'}, "A ~"},
    {"empty_datagram", {}, "^@^@^@"},
    {"C0_controls", {0x07, 0x0A, 0x1F}, "^G^J^_"},
    {"escape_sequence", {0x1B, '[', 'c'}, "^[[c"},
    {"DEL", {0x7F, '-', '?'}, "^?-?"},
    {"high_controls", {0x80, 0x9B, 0x9F}, "M-^@M-^[M-^_"},
    {"high_printable", {0xA0, 0xE1, 0xFE}, "M- M-aM-~"},
    {"UTF_8_and_FF", {0xC3, 0xA9, 0xFF}, "M-CM-)M-^?"},
};

TEST(SummaryOnATerminal, TagBytesAreShownAsCatVShowsThem)
{
    responder_process responder({.output = launch_options::sink::terminal});
    // The terminal's output processing turns each line end into CR LF.
    std::string expected = std::string(ready_line.substr(0, ready_line.size() - 1)) + "\r\n";
    ASSERT_TRUE(responder.wait_for_output(expected));
    udp_client client;
    std::uint32_t number = 0;
    for (const auto& c : visible_tag_cases) {
        bytes datagram = c.tag;
        if (!datagram.empty()) {
            datagram.resize(97, 0);
            datagram[96] = static_cast<std::uint8_t>(++number);
        }
        ASSERT_TRUE(answered(client, datagram)) << c.name;
        std::string line = std::string(c.shown) + " - " + std::to_string(datagram.empty() ? 0 : number) + "\r\n";
        ASSERT_TRUE(responder.wait_for_output(expected + line))
            << c.name << ": " << responder.output().substr(expected.size());
        expected += line;
    }
    EXPECT_EQ(responder.output(), expected);
}

// The program takes no options: an argument, even --help, is ignored and the
// service starts as usual.
TEST(Arguments, HelpIsIgnoredAndTheServiceStarts)
{
    responder_process responder({.argument = "--help"});
    ASSERT_TRUE(responder.wait_ready()) << responder.output();
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Hlp", 1, 97)));
    ASSERT_TRUE(responder.wait_for_output("Hlp - 1\n"));
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Hlp - 1\n");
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

// With no terminal only a signal ends the run, even one the parent left
// blocked across exec (some supervisors and language runtimes do): the
// program unblocks the signals whose handlers are its own at start.
struct terminated_case {
    const char* name;
    int blocked_signal;   // left blocked by the parent, or 0
};

const terminated_case terminated_cases[] = {
    {"SIGTERM", 0},
    {"SIGTERM_blocked_by_the_parent", SIGTERM},
};

class NoControllingTerminalRun : public ::testing::TestWithParam<terminated_case> {};

TEST_P(NoControllingTerminalRun, ServesUntilTerminated)
{
    responder_process responder({.terminal = launch_options::keyboard::none,
                                 .blocked_signal = GetParam().blocked_signal});
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    for (std::uint32_t i = 0; i < 3; ++i)
        ASSERT_TRUE(answered(client, make_datagram("Svc", i, 97)));
    ASSERT_TRUE(responder.wait_for_output("Svc - 2\n"));
    responder.signal(SIGTERM);
    auto status = responder.wait_exit();
    ASSERT_TRUE(status) << "the signal stayed blocked";
    ASSERT_TRUE(WIFSIGNALED(*status));
    EXPECT_EQ(WTERMSIG(*status), SIGTERM);
    EXPECT_EQ(responder.output(), std::string(ready_line) + "Svc - 0\nSvc - 1\nSvc - 2\n");
}

INSTANTIATE_TEST_SUITE_P(Signals, NoControllingTerminalRun, ::testing::ValuesIn(terminated_cases),
                         case_name{});

} // namespace

namespace {

// Any host can forge the source of a datagram. A reply that cannot go where
// the request came from is reported, and the service goes on for everyone
// else.
struct forged_source_case {
    const char* name;
    std::uint32_t address;
    std::uint16_t port;
    int error;   // what a send there fails with
};

const forged_source_case forged_source_cases[] = {
    {"unroutable_host", 0x0A090909, 5555, ENETUNREACH},   // 10.9.9.9: no route to it
    {"broadcast_address", 0x7FFFFFFF, 5555, EACCES},      // 127.255.255.255
    {"port_0", INADDR_LOOPBACK, 0, EINVAL},
};

// The error a send from a socket of the test's own gives, or 0.
int send_error_to(std::uint32_t address, std::uint16_t port)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(address);
    int error = sendto(fd, "x", 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) < 0 ? errno : 0;
    close(fd);
    return error;
}

class ForgedSource : public ::testing::TestWithParam<forged_source_case> {};

TEST_P(ForgedSource, IsReportedAndTheServiceGoesOn)
{
    const auto& c = GetParam();
    if (send_error_to(c.address, c.port) != c.error)
        GTEST_SKIP() << "a send there does not fail with error " << c.error
                     << " here: run in a network namespace with only loopback, as run-tests.sh does";
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    if (!send_forged(c.address, c.port, make_datagram("Fgd", 5, 97)))
        GTEST_SKIP() << "raw sockets refused here (" << std::strerror(errno)
                     << "): cannot forge a datagram";

    std::string expected = std::string(ready_line) + "Fgd - 5\nERROR: sendto failed with error " +
                           std::to_string(c.error) + "\n";
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Aft", 6, 97))) << responder.output();
    ASSERT_TRUE(responder.wait_for_output("Aft - 6\n"));
    EXPECT_EQ(responder.output(), expected + "Aft - 6\n");
    EXPECT_TRUE(responder.running());
    EXPECT_EQ(responder.error_output(), "");
}

INSTANTIATE_TEST_SUITE_P(Protocol, ForgedSource, ::testing::ValuesIn(forged_source_cases), case_name{});

} // namespace

namespace {

// The status reply sent back as a request gets its line but no reply: from
// port 4040 of this host it is the service's own reply come back, and from
// another stand-in answering it would start an exchange that never ends.
struct reflected_case {
    const char* name;
    bytes datagram;
    bool answered;
};

const reflected_case reflected_cases[] = {
    {"the_status_reply", expected_reply(), false},
    {"one_byte_short", [] { auto r = expected_reply(); r.pop_back(); return r; }(), true},
    {"one_byte_more", [] { auto r = expected_reply(); r.push_back(0); return r; }(), true},
    {"last_byte_changed", with(expected_reply(), 255, {0x01}), true},
    {"first_byte_changed", with(expected_reply(), 0, {'F'}), true},
};

class StatusReplyAsRequest : public ::testing::TestWithParam<reflected_case> {};

TEST_P(StatusReplyAsRequest, IsSummarisedAndAnsweredOnlyWhenItDiffers)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    client.send(GetParam().datagram);
    std::string line = summary_line(GetParam().datagram);
    ASSERT_TRUE(responder.wait_for_output(line)) << responder.output();
    auto reply = client.receive(GetParam().answered ? patience : 500ms);
    EXPECT_EQ(reply.has_value(), GetParam().answered);
    // The next request is answered as ever.
    ASSERT_TRUE(answered(client, make_datagram("Nxt", 2, 97)));
    ASSERT_TRUE(responder.wait_for_output("Nxt - 2\n"));
    EXPECT_EQ(responder.output(), std::string(ready_line) + line + "Nxt - 2\n");
}

INSTANTIATE_TEST_SUITE_P(Protocol, StatusReplyAsRequest, ::testing::ValuesIn(reflected_cases),
                         case_name{});

// Among other requests taken in one receive, only the status reply goes
// unanswered: the replies before and after it all go.
TEST(StatusReplyAmongRequests, OnlyItGoesUnanswered)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    udp_client client;
    std::string expected(ready_line);
    int answers = 0;
    {
        cpu_pin pin;   // in the order sent
        for (int i = 0; i < 20; ++i) {
            bytes d = i % 5 == 2 ? expected_reply() : make_datagram("Req", static_cast<std::uint32_t>(i), 97);
            client.send(d);
            expected += summary_line(d);
            answers += i % 5 == 2 ? 0 : 1;
        }
    }
    for (int i = 0; i < answers; ++i) {
        auto reply = client.receive();
        ASSERT_TRUE(reply.has_value()) << "reply " << i << " of " << answers;
        EXPECT_EQ(*reply, expected_reply());
    }
    EXPECT_FALSE(client.receive(300ms).has_value());
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
    EXPECT_EQ(responder.output(), expected);
}

// A request forged from the service's own address and port: its reply comes
// back to the service itself, once.
TEST(ForgedFromItself, ItsOwnReplyComesBackOnceAndTheServiceGoesOn)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());
    if (!send_forged(INADDR_LOOPBACK, responder_port, make_datagram("Lop", 7, 97)))
        GTEST_SKIP() << "raw sockets refused here (" << std::strerror(errno)
                     << "): cannot forge a datagram";
    std::string own_reply_line = summary_line(expected_reply());
    std::string expected = std::string(ready_line) + "Lop - 7\n" + own_reply_line;
    ASSERT_TRUE(responder.wait_for_output(expected)) << responder.output();
    udp_client client;
    ASSERT_TRUE(answered(client, make_datagram("Aft", 6, 97)));
    ASSERT_TRUE(responder.wait_for_output("Aft - 6\n"));
    EXPECT_EQ(responder.output(), expected + "Aft - 6\n");
}

} // namespace
