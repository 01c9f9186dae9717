// The client program, run as a user runs it: against the real responder, with
// nothing listening, with bad command lines, and against a stand-in server
// that answers something else. Its hex dump is compared with xxd's.
#include "case_name.h"
#include "client_run.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <regex>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

// What xxd shows for data: the dump the client must match.
std::string xxd_of(const bytes& data)
{
    char path[] = "/tmp/client_test_XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0)
        return "mkstemp failed";
    if (write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
        return "write failed";
    close(fd);
    std::string text;
    if (FILE* p = popen(("xxd " + std::string(path)).c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        if (pclose(p) != 0)
            text = "xxd failed (is it installed? apt-get install xxd)";
    }
    unlink(path);
    return text;
}

std::string hex(const bytes& data)
{
    std::string s;
    char b[4];
    for (auto v : data) {
        std::snprintf(b, sizeof b, "%02x ", v);
        s += b;
    }
    return s;
}

const std::string usage_hint = "Try 'External_Control_UDP_client --help'.\n";

// ---- against the real responder ----------------------------------------------

class ClientAndResponder : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(responder.wait_ready()) << responder.output(); }

    responder_process responder;
};

TEST_F(ClientAndResponder, ShowsTheStatusRecordAndExitsZero)
{
    auto run = run_client({"ABC", "256"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "Sent 97 bytes to 127.0.0.1:4040: tag \"ABC\", number 256.\n"
                       "Reply of 256 bytes from 127.0.0.1:4040:\n" +
                           xxd_of(expected_reply()) + "The expected 256-byte status record.\n");
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(responder.wait_for_output("ABC - 256\n"));
    EXPECT_EQ(responder.output(), std::string(ready_line) + "ABC - 256\n");
}

struct request_case {
    const char* name;
    std::vector<std::string> args;
    std::string line;   // what the responder prints for the request
};

const request_case request_cases[] = {
    {"short_tag_is_followed_by_NUL", {"X", "7"}, std::string("X\0\0 - 7\n", 8)},
    {"largest_number_is_minus_1", {"Big", "4294967295"}, "Big - -1\n"},
    {"negative_number", {"Neg", "-2147483648"}, "Neg - -2147483648\n"},
    // A dash and any digit, the first and the last, is a NUMBER, not an option.
    {"minus_nine_is_a_number", {"Neg", "-9"}, "Neg - -9\n"},
    {"minus_zero_is_a_number", {"Neg", "-0"}, "Neg - 0\n"},
    {"hexadecimal_number", {"Hex", "0x01020304"}, "Hex - 16909060\n"},
    {"size_cuts_the_number", {"--size", "95", "Cut", "0x01020304"}, "Cut - 16908288\n"},
    {"size_with_equals_sign", {"--size=3", "Tag", "9"}, "Tag - 0\n"},
    {"empty_request", {"--size", "0", "Emp", "9"}, std::string("\0\0\0 - 0\n", 8)},
    {"largest_request", {"--size", "65507", "Max", "12"}, "Max - 12\n"},
    {"host_and_port_given", {"--host", "127.0.0.1", "--port", "4040", "HP!", "1"}, "HP! - 1\n"},
    {"tag_after_double_dash", {"--", "-x-", "5"}, "-x- - 5\n"},
};

class ClientRequest : public ClientAndResponder, public ::testing::WithParamInterface<request_case> {};

TEST_P(ClientRequest, ReachesTheResponderAsAsked)
{
    auto run = run_client(GetParam().args);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    ASSERT_TRUE(responder.wait_for_output(GetParam().line)) << responder.output();
    EXPECT_EQ(responder.output(), std::string(ready_line) + GetParam().line);
}

INSTANTIATE_TEST_SUITE_P(Client, ClientRequest, ::testing::ValuesIn(request_cases), case_name{});

// ---- nothing to answer, and bad command lines ---------------------------------

// A socket that takes datagrams and never answers: no "port unreachable".
class silent_server {
public:
    explicit silent_server(std::uint16_t port)
    {
        fd_ = loopback_udp_socket(port);
    }
    ~silent_server() { close(fd_); }

private:
    int fd_ = -1;
};

TEST(ClientWithoutReply, TimesOutWithStatus2)
{
    silent_server server(4041);
    auto run = run_client({"--port", "4041", "--timeout", "0.5", "Nob", "1"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "Sent 97 bytes to 127.0.0.1:4041: tag \"Nob\", number 1.\n");
    EXPECT_EQ(run.err, "External_Control_UDP_client: no reply from 127.0.0.1:4041 within 0.5 s\n");
}

TEST(ClientWithoutReply, WaitsTwoSecondsForPort4040ByDefault)
{
    silent_server server(4040);
    auto run = run_client({"Def", "2"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "Sent 97 bytes to 127.0.0.1:4040: tag \"Def\", number 2.\n");
    EXPECT_EQ(run.err, "External_Control_UDP_client: no reply from 127.0.0.1:4040 within 2 s\n");
}

// Under a seccomp filter that refuses poll (ENOSYS or EPERM, as service
// managers and container runtimes refuse calls), a peer that never answers
// is still given up after the time-out, not waited for without end.
struct refused_wait_case {
    const char* name;
    const char* refuse;
    std::vector<std::string> args;
    std::string out;
    std::string err;
};

const refused_wait_case refused_wait_cases[] = {
    {"one_request_EPERM", "poll:EPERM", {"--port", "4041", "-W", "0.5", "Ref", "1"},
     "Sent 97 bytes to 127.0.0.1:4041: tag \"Ref\", number 1.\n",
     "External_Control_UDP_client: no reply from 127.0.0.1:4041 within 0.5 s\n"},
    {"one_request_ENOSYS", "poll:ENOSYS", {"--port", "4041", "-W", "0.5", "Ref", "1"},
     "Sent 97 bytes to 127.0.0.1:4041: tag \"Ref\", number 1.\n",
     "External_Control_UDP_client: no reply from 127.0.0.1:4041 within 0.5 s\n"},
    {"ping_EPERM", "poll:EPERM", {"--port", "4041", "-W", "0.5", "-c", "2", "-i", "0.1", "Ref"},
     "Sending 97-byte requests to 127.0.0.1:4041 every 0.1 s: tag \"Ref\", number the sequence.\n"
     "seq=1: no reply within 0.5 s\nseq=2: no reply within 0.5 s\n"
     "\n--- 127.0.0.1:4041 ---\n2 sent, 0 received, 100% lost\n",
     ""},
};

class ClientPollRefused : public ::testing::TestWithParam<refused_wait_case> {};

TEST_P(ClientPollRefused, GivesUpAfterItsTimeOut)
{
    const auto& c = GetParam();
    silent_server server(4041);
    auto run = run_client(c.args, nullptr, c.refuse);
    EXPECT_EQ(run.status, 2) << "the client waited on: " << run.out << run.err;
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
}

INSTANTIATE_TEST_SUITE_P(Client, ClientPollRefused, ::testing::ValuesIn(refused_wait_cases), case_name{});

// Nothing listening: the system's "port unreachable" ends the wait at once.
// The time-out asked for is far beyond the test's patience, so waiting it
// out would fail the run.
TEST(ClientWithoutServer, SaysNoServiceAtOnceWithStatus2)
{
    for (const char* host : {"127.0.0.1", "localhost"}) {
        auto run = run_client({"--host", host, "--port", "4041", "--timeout", "600", "Nob", "1"});
        EXPECT_EQ(run.status, 2) << host;
        EXPECT_EQ(run.out, "Sent 97 bytes to " + std::string(host) + ":4041: tag \"Nob\", number 1.\n");
        EXPECT_EQ(run.err, "External_Control_UDP_client: no service at " + std::string(host) + ":4041\n");
    }
}

// A name under .invalid is never found. In a network namespace of the
// test's own no name server can be reached either, so the look-up fails at
// once; its words are getaddrinfo's own for the error it gives here.
TEST(ClientWithoutServer, HostThatCannotBeFoundIsStatus2)
{
    if (!own_network())
        GTEST_SKIP() << "no network namespace of the test's own here (" << std::strerror(errno) << ")";
    const char* host = "no-such-host.invalid";
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int error = getaddrinfo(host, nullptr, &hints, &found);
    ASSERT_NE(error, 0) << host << " was found";
    auto run = run_client({"--host", host, "A", "1"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "External_Control_UDP_client: cannot find host " + std::string(host) + ": " +
                           gai_strerror(error) + "\n");
}

TEST(ClientUsage, HelpPrintsTheUsageAndExitsZero)
{
    for (const char* option : {"--help", "-h"}) {
        auto run = run_client({option, "A", "1"});
        EXPECT_EQ(run.status, 0) << option;
        EXPECT_EQ(run.out.rfind("Usage: External_Control_UDP_client [OPTION]... [--] TAG NUMBER\n", 0), 0u)
            << run.out;
        for (const char* text : {"\n  --                  ends the options, for a TAG that begins with '-'\n",
                                 "\n  -c, --count N ", "\n  -i, --interval SEC ", "\n  -W, --timeout SEC ",
                                 "\n  -s, --size N ", "\n  -w, --deadline SEC ",
                                 // What QuietPingShowsOnlyTheHeadingAndTheSummary shows.
                                 "\n  -q, --quiet         show only the first line and the summary (one\n",
                                 "--host HOST", "Exit status: 0", "2 no reply at all"})
            EXPECT_NE(run.out.find(text), std::string::npos) << text << " in:\n" << run.out;
        EXPECT_EQ(run.err, "");
    }
}

TEST(ClientUsage, VersionIsTheProjectsVersion)
{
    auto run = run_client({"--version"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "External_Control_UDP_client " ECU_VERSION "\n");
    EXPECT_EQ(run.err, "");
}

struct usage_case {
    const char* name;
    std::vector<std::string> args;
    std::string complaint;   // the first line on standard error
};

const usage_case usage_cases[] = {
    {"nothing_given", {}, "TAG and NUMBER are missing"},
    {"number_missing", {"ABC"}, "NUMBER is missing"},
    {"tag_missing_with_count", {"--count", "1"}, "TAG is missing"},
    {"tag_too_long", {"ABCD", "1"}, "TAG is at most 3 bytes: ABCD"},
    {"number_too_large", {"A", "4294967296"}, "NUMBER must be -2147483648 to 4294967295: 4294967296"},
    {"number_too_small", {"A", "-2147483649"}, "NUMBER must be -2147483648 to 4294967295: -2147483649"},
    {"number_not_a_number", {"A", "12x"}, "NUMBER must be -2147483648 to 4294967295: 12x"},
    {"number_empty", {"A", ""}, "NUMBER must be -2147483648 to 4294967295: "},
    {"size_too_large", {"--size", "65508", "A", "1"}, "size must be 0 to 65507: 65508"},
    {"size_without_value", {"A", "1", "--size"}, "missing value for: --size"},
    {"port_zero", {"--port", "0", "A", "1"}, "port must be 1 to 65535: 0"},
    {"host_empty", {"--host", "", "A", "1"}, "no host given"},
    {"time_out_zero", {"--timeout", "0", "A", "1"}, "time-out must be more than 0 and at most 3600 seconds: 0"},
    {"count_negative", {"--count", "-1", "A"}, "count must be 0 to 4294967296: -1"},
    {"count_too_large", {"--count", "4294967297", "A"}, "count must be 0 to 4294967296: 4294967297"},
    {"interval_too_short", {"--interval", "0.009", "A"}, "interval must be 0.01 to 3600 seconds: 0.009"},
    {"interval_not_a_number", {"--interval=1s", "A"}, "interval must be 0.01 to 3600 seconds: 1s"},
    {"unknown_option", {"-x", "A", "1"}, "unknown option: -x"},
    {"unknown_option_among_flags", {"-qx", "A", "1"}, "unknown option: -x"},
    // -p is nc's source port: not taken for the port, so no surprise there.
    {"p_is_no_option", {"-p", "4040", "A", "1"}, "unknown option: -p"},
    {"count_short_without_value", {"A", "-c"}, "missing value for: -c"},
    {"time_out_short_without_value", {"A", "1", "-W"}, "missing value for: -W"},
    {"count_short_not_a_number", {"-c", "two", "A"}, "count must be 0 to 4294967296: two"},
    {"count_joined_not_a_number", {"-c2x", "A"}, "count must be 0 to 4294967296: 2x"},
    {"count_short_with_equals_sign", {"-c=2", "A"}, "count must be 0 to 4294967296: =2"},
    {"size_joined_too_large", {"-s65508", "A", "1"}, "size must be 0 to 65507: 65508"},
    {"interval_short_too_short", {"-i", "0.001", "A"}, "interval must be 0.01 to 3600 seconds: 0.001"},
    {"time_out_joined_zero", {"-W0", "A", "1"}, "time-out must be more than 0 and at most 3600 seconds: 0"},
    {"deadline_zero", {"-w", "0", "A"}, "deadline must be more than 0 and at most 1000000 seconds: 0"},
    {"deadline_too_long", {"-w", "1000001", "A"},
     "deadline must be more than 0 and at most 1000000 seconds: 1000001"},
    {"deadline_not_a_number", {"--deadline=soon", "A"},
     "deadline must be more than 0 and at most 1000000 seconds: soon"},
    {"deadline_without_value", {"A", "--deadline"}, "missing value for: --deadline"},
    {"quiet_takes_no_value", {"--quiet=yes", "A", "1"}, "unknown option: --quiet=yes"},
    {"tag_missing_with_deadline", {"-w1"}, "TAG is missing"},
    {"one_argument_too_many", {"A", "1", "2"}, "too many arguments, from: 2"},
};

class ClientUsageError : public ::testing::TestWithParam<usage_case> {};

TEST_P(ClientUsageError, SaysWhatIsWrongAndExits2)
{
    auto run = run_client(GetParam().args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "") << "nothing sent, nothing to show";
    EXPECT_EQ(run.err, "External_Control_UDP_client: " + GetParam().complaint + "\n" + usage_hint);
}

INSTANTIATE_TEST_SUITE_P(Client, ClientUsageError, ::testing::ValuesIn(usage_cases), case_name{});

// ---- a server that answers something else -------------------------------------

struct reply_case {
    const char* name;
    bytes reply;
    std::string verdict;
};

const reply_case reply_cases[] = {
    {"short_and_printable", {'E', 'C', ' ', 'i', 's', ' ', 'n', 'o', 't', ' ', 'e', 'n', 'o', 'u',
                             'g', 'h', '!', 0x00, 0x7f, 0x80, 0xff},
     "Not the expected 256-byte status record: the reply has 21 bytes.\n"},
    {"one_byte_changed", with(expected_reply(), 0x22, {0x03}),
     "Not the expected 256-byte status record: byte 0x22 is 03, not 02.\n"},
    {"last_byte_changed", with(expected_reply(), 0xff, {0x01}),
     "Not the expected 256-byte status record: byte 0xff is 01, not 00.\n"},
    {"one_byte_too_many", [] { auto r = expected_reply(); r.push_back(0); return r; }(),
     "Not the expected 256-byte status record: the reply has 257 bytes.\n"},
    {"empty", {}, "Not the expected 256-byte status record: the reply has 0 bytes.\n"},
};

class ClientOtherReply : public ::testing::TestWithParam<reply_case> {};

TEST_P(ClientOtherReply, IsShownAndJudgedWithStatus1)
{
    stand_in_server server({{GetParam().reply}});
    std::string port = std::to_string(server.port());
    auto run = run_client({"--port", port, "--size", "200", "Odd", "0x80000001"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "Sent 200 bytes to 127.0.0.1:" + port + ": tag \"Odd\", number -2147483647.\n" +
                           "Reply of " + std::to_string(GetParam().reply.size()) +
                           " bytes from 127.0.0.1:" + port + ":\n" + xxd_of(GetParam().reply) +
                           GetParam().verdict);
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(hex(server.request()), hex(make_datagram("Odd", 0x80000001, 200, 0)))
        << "the request as the protocol lays it out";
}

// A datagram from another port than the one asked is not the reply, even when
// it comes first: anyone can send one to the client's port. The client's
// socket is connected, so the system does not even pass it on.
TEST(ClientStrayDatagram, IsNotTakenForTheReply)
{
    stand_in_server server({{expected_reply()}}, bytes{'n', 'o', 't', ' ', 'i', 't'});
    std::string port = std::to_string(server.port());
    auto run = run_client({"--port", port, "ABC", "256"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Reply of 256 bytes from 127.0.0.1:" + port + ":\n"), std::string::npos)
        << run.out;
    EXPECT_EQ(run.err, "");
}

INSTANTIATE_TEST_SUITE_P(Client, ClientOtherReply, ::testing::ValuesIn(reply_cases), case_name{});

TEST(ClientQuiet, ShowsOnlyWhereAReplyDiffers)
{
    stand_in_server server({{with(expected_reply(), 0x22, {0x03})}});
    auto run = run_client({"-q", "--port", std::to_string(server.port()), "Odd", "1"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.out, "Not the expected 256-byte status record: byte 0x22 is 03, not 02.\n");
    EXPECT_EQ(run.err, "");
}


// ---- a request every interval, like ping --------------------------------------

// The lines of text, each without its line end.
std::vector<std::string> lines_of(const std::string& text)
{
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(text.substr(start, end - start));
    if (start < text.size())
        lines.push_back(text.substr(start));
    return lines;
}

const std::string reply_line = R"(256 bytes from 127\.0\.0\.1:4040: seq=)";
const std::string rtt = R"(time=[0-9]+\.[0-9]{3} ms)";
const std::string rtt_summary = R"(rtt min/avg/max/mdev = [0-9]+\.[0-9]{3}/[0-9]+\.[0-9]{3}/[0-9]+\.[0-9]{3}/[0-9]+\.[0-9]{3} ms)";

// The summary's last line where requests were lost or late.
const std::string mispaired_note =
    R"(after a loss a time may be another request's: a reply carries nothing of its request)";

// Each line of out matches the pattern of the same place.
void expect_lines(const std::string& out, const std::vector<std::string>& patterns)
{
    auto lines = lines_of(out);
    ASSERT_EQ(lines.size(), patterns.size()) << out;
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(patterns[i])))
            << "line " << i + 1 << ": " << lines[i] << "\nnot like: " << patterns[i];
}

TEST_F(ClientAndResponder, PingSendsTheSequenceAsNumberAndSummarises)
{
    auto run = run_client({"--count", "5", "--interval", "0.05", "ABC"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    expect_lines(run.out, {
        R"(Sending 97-byte requests to 127\.0\.0\.1:4040 every 0\.05 s: tag "ABC", number the sequence\.)",
        reply_line + "1 " + rtt, reply_line + "2 " + rtt, reply_line + "3 " + rtt,
        reply_line + "4 " + rtt, reply_line + "5 " + rtt, "", R"(--- 127\.0\.0\.1:4040 ---)",
        R"(5 sent, 5 received, 0% lost)", rtt_summary});
    EXPECT_EQ(run.err, "");
    std::string lines = "ABC - 1\nABC - 2\nABC - 3\nABC - 4\nABC - 5\n";
    ASSERT_TRUE(responder.wait_for_output(lines)) << responder.output();
    EXPECT_EQ(responder.output(), std::string(ready_line) + lines);
}

TEST_F(ClientAndResponder, PingWithANumberSendsThatNumber)
{
    auto run = run_client({"--count=2", "--interval=0.01", "--size", "100", "--", "-N-", "0xffffffff"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    expect_lines(run.out, {
        R"(Sending 100-byte requests to 127\.0\.0\.1:4040 every 0\.01 s: tag "-N-", number -1\.)",
        reply_line + "1 " + rtt, reply_line + "2 " + rtt, "", R"(--- 127\.0\.0\.1:4040 ---)",
        R"(2 sent, 2 received, 0% lost)", rtt_summary});
    ASSERT_TRUE(responder.wait_for_output("-N- - -1\n-N- - -1\n")) << responder.output();
}

// Count 0 runs until Ctrl+C, which ends it with the summary of what was sent.
TEST_F(ClientAndResponder, PingUntilCtrlCEndsWithTheSummary)
{
    auto run = run_client({"--count", "0", "--interval", "0.02", "--host", "localhost", "Inf"}, "seq=3 ");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 8u) << run.out;
    EXPECT_EQ(lines[0], "Sending 97-byte requests to localhost (127.0.0.1):4040 every 0.02 s: tag \"Inf\", "
                        "number the sequence.");
    std::size_t replies = lines.size() - 5;
    for (std::size_t i = 1; i <= replies; ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(reply_line + std::to_string(i) + " " + rtt)))
            << lines[i];
    EXPECT_EQ(lines[replies + 2], "--- localhost:4040 ---");
    EXPECT_EQ(lines[replies + 3], std::to_string(replies) + " sent, " + std::to_string(replies) +
                                      " received, 0% lost");
    EXPECT_TRUE(std::regex_match(lines[replies + 4], std::regex(rtt_summary))) << lines[replies + 4];
}

TEST(PingWithoutServer, NoServiceForEachRequestIs100PercentLostAndStatus2)
{
    auto run = run_client({"--count", "5", "--interval", "0.05", "ABC"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "Sending 97-byte requests to 127.0.0.1:4040 every 0.05 s: tag \"ABC\", number the sequence.\n"
                       "seq=1: no service at 127.0.0.1:4040\n"
                       "seq=2: no service at 127.0.0.1:4040\n"
                       "seq=3: no service at 127.0.0.1:4040\n"
                       "seq=4: no service at 127.0.0.1:4040\n"
                       "seq=5: no service at 127.0.0.1:4040\n"
                       "\n--- 127.0.0.1:4040 ---\n"
                       "5 sent, 0 received, 100% lost\n");
    EXPECT_EQ(run.err, "");
}

TEST(PingWithoutReply, EachRequestTimesOutAndStatusIs2)
{
    silent_server server(4040);
    auto run = run_client({"--count", "2", "--interval", "0.05", "--timeout", "0.1", "ABC"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "Sending 97-byte requests to 127.0.0.1:4040 every 0.05 s: tag \"ABC\", number the sequence.\n"
                       "seq=1: no reply within 0.1 s\n"
                       "seq=2: no reply within 0.1 s\n"
                       "\n--- 127.0.0.1:4040 ---\n"
                       "2 sent, 0 received, 100% lost\n");
}

// A reply in time, a duplicate of it (stray: nothing is owed), a reply that
// is not the status record (received, flagged), a reply after its request's
// time-out (late, not lost) and no reply (lost). A request goes every 1 s and
// waits 0.5 s; the late reply comes 0.7 s after its request, the duplicate
// long before the next request goes.
TEST(PingAgainstAStandIn, TellsStrayLateAndLostApartAndFlagsAnOddReply)
{
    stand_in_server server({{expected_reply(), 2},
                            {with(expected_reply(), 0x22, {0x03})},
                            {expected_reply(), 1, 700ms},
                            {{}, 0}},
                           {}, 4040);
    auto run = run_client({"--count", "4", "--timeout", "0.5", "ABC"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    expect_lines(run.out, {
        R"(Sending 97-byte requests to 127\.0\.0\.1:4040 every 1 s: tag "ABC", number the sequence\.)",
        reply_line + "1 " + rtt,
        R"(256 bytes from 127\.0\.0\.1:4040: stray \(no request is owed a reply\))",
        reply_line + "2 " + rtt + R"( \(not the status record: byte 0x22 is 03, not 02\))",
        R"(seq=3: no reply within 0\.5 s)",
        reply_line + "3 " + rtt + R"( \(late: after its time-out\))",
        R"(seq=4: no reply within 0\.5 s)",
        "", R"(--- 127\.0\.0\.1:4040 ---)",
        R"(4 sent, 2 received, 25% lost, 1 not the status record, 1 late, 1 stray)", rtt_summary,
        mispaired_note});
    EXPECT_EQ(run.err, "");
}

// The reply to request 2 is lost; request 3's comes while 2 still waits and
// is taken for 2's (a capture shows it: every reply 0.3 s after its own
// request, yet seq=2 shown at 0.4 s, and seq=3 lost). The summary must say
// that times after a loss may be another request's; a run with no loss
// says nothing of it (the tests above).
TEST(PingAgainstAStandIn, AfterALossSaysTheTimesMayBeOtherRequests)
{
    stand_in_server server({{expected_reply()}, {{}, 0}, {expected_reply()}}, {}, 4040);
    auto run = run_client({"--count", "3", "--interval", "0.05", "--timeout", "2", "ABC"});
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    auto summary = run.out.substr(run.out.find("\n--- "));
    expect_lines(summary, {"", R"(--- 127\.0\.0\.1:4040 ---)", R"(3 sent, 2 received, 33\.3333% lost)",
                           rtt_summary, mispaired_note});
}

// ---- ping's short forms, -w and -q ---------------------------------------------

// The quiet run shows the verdict alone, and the responder still gets the
// request as asked.
TEST_F(ClientAndResponder, QuietShowsOnlyTheVerdict)
{
    auto run = run_client({"-q", "ABC", "256"});
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "The expected 256-byte status record.\n");
    EXPECT_EQ(run.err, "");
    ASSERT_TRUE(responder.wait_for_output("ABC - 256\n")) << responder.output();
}

TEST_F(ClientAndResponder, QuietPingShowsOnlyTheHeadingAndTheSummary)
{
    auto run = run_client({"-qc3", "-i", "0.02", "ABC"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    expect_lines(run.out, {
        R"(Sending 97-byte requests to 127\.0\.0\.1:4040 every 0\.02 s: tag "ABC", number the sequence\.)",
        "", R"(--- 127\.0\.0\.1:4040 ---)", R"(3 sent, 3 received, 0% lost)", rtt_summary});
    EXPECT_EQ(run.err, "");
    std::string lines = "ABC - 1\nABC - 2\nABC - 3\n";
    ASSERT_TRUE(responder.wait_for_output(lines)) << responder.output();
}

// With -w and no count, requests go until the deadline, then the summary of
// them all (a request every 0.1 s, the deadline half way between two).
TEST_F(ClientAndResponder, DeadlineEndsThePingWithTheSummary)
{
    auto run = run_client({"-w", "0.35", "-i", "0.1", "Ddl"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    auto lines = lines_of(run.out);
    ASSERT_GE(lines.size(), 6u) << run.out;
    EXPECT_EQ(lines[0], "Sending 97-byte requests to 127.0.0.1:4040 every 0.1 s: tag \"Ddl\", number the sequence.");
    std::size_t replies = lines.size() - 5;
    for (std::size_t i = 1; i <= replies; ++i)
        EXPECT_TRUE(std::regex_match(lines[i], std::regex(reply_line + std::to_string(i) + " " + rtt)))
            << lines[i];
    EXPECT_EQ(lines[replies + 1], "");
    EXPECT_EQ(lines[replies + 3], std::to_string(replies) + " sent, " + std::to_string(replies) +
                                      " received, 0% lost");
    EXPECT_TRUE(std::regex_match(lines[replies + 4], std::regex(rtt_summary))) << lines[replies + 4];
}

struct option_form_case {
    const char* name;
    std::vector<std::string> args;
    bool silent;          // a socket at 4040 takes the requests and never answers; else none listens
    std::string out;
    std::string err;      // after the program's name
};

std::string heading(int size, const char* interval)
{
    return "Sending " + std::to_string(size) + "-byte requests to 127.0.0.1:4040 every " + interval +
           " s: tag \"ABC\", number the sequence.\n";
}

std::string refusals(int count)
{
    std::string text;
    for (int seq = 1; seq <= count; ++seq)
        text += "seq=" + std::to_string(seq) + ": no service at 127.0.0.1:4040\n";
    return text;
}

std::string none_received(int sent)
{
    return "\n--- 127.0.0.1:4040 ---\n" + std::to_string(sent) + " sent, 0 received, 100% lost\n";
}

// Each of ping's options (-c, -i, -s, -W, -w, -q), its value separate or
// joined, and -w and -q in their long forms, seen in what the run does.
// Nothing answers, so the output is the same on every run. Without the
// deadline the -w runs would go on past the test's patience (no count), or
// show each request's time-out.
const option_form_case option_form_cases[] = {
    {"count_and_interval_separate", {"-c", "2", "-i", "0.01", "ABC"}, false,
     heading(97, "0.01") + refusals(2) + none_received(2), ""},
    {"count_and_interval_joined", {"-c2", "-i0.01", "ABC"}, false,
     heading(97, "0.01") + refusals(2) + none_received(2), ""},
    {"size_separate", {"-s", "200", "-c1", "ABC"}, false, heading(200, "1") + refusals(1) + none_received(1), ""},
    {"size_joined", {"-s3", "ABC", "9"}, false, "Sent 3 bytes to 127.0.0.1:4040: tag \"ABC\", number 9.\n",
     "no service at 127.0.0.1:4040\n"},
    {"time_out_separate", {"-W", "0.2", "ABC", "1"}, true,
     "Sent 97 bytes to 127.0.0.1:4040: tag \"ABC\", number 1.\n",
     "no reply from 127.0.0.1:4040 within 0.2 s\n"},
    {"time_out_joined", {"-W0.1", "-c1", "ABC"}, true,
     heading(97, "1") + "seq=1: no reply within 0.1 s\n" + none_received(1), ""},
    {"quiet_ping", {"-q", "-c", "2", "-i", "0.01", "ABC"}, false, heading(97, "0.01") + none_received(2), ""},
    {"quiet_among_flags", {"-qc2", "-i0.01", "ABC"}, false, heading(97, "0.01") + none_received(2), ""},
    {"quiet_time_outs", {"-q", "-W0.1", "-c2", "-i0.01", "ABC"}, true, heading(97, "0.01") + none_received(2), ""},
    {"quiet_one_request", {"--quiet", "ABC", "1"}, false, "", "no service at 127.0.0.1:4040\n"},
    {"deadline_separate", {"-w", "0.5", "ABC"}, true, heading(97, "1") + none_received(1), ""},
    {"deadline_joined_before_the_count", {"-w0.5", "-c", "3", "-W", "5", "ABC"}, true,
     heading(97, "1") + none_received(1), ""},
    // The count ends the run long before the deadline, which lies beyond the
    // test's patience.
    {"count_before_the_deadline", {"-w", "60", "-c2", "-i0.01", "ABC"}, false,
     heading(97, "0.01") + refusals(2) + none_received(2), ""},
    {"deadline_long_quiet", {"--deadline=0.5", "--quiet", "ABC"}, true, heading(97, "1") + none_received(1), ""},
    // The largest count (4294967296, as the manual and the usage error say) is
    // taken; the deadline ends the run.
    {"largest_count", {"-c", "4294967296", "-w", "0.5", "ABC"}, true, heading(97, "1") + none_received(1), ""},
};

class ClientPingOption : public ::testing::TestWithParam<option_form_case> {};

TEST_P(ClientPingOption, TakesEffectInEveryForm)
{
    std::optional<silent_server> server;
    if (GetParam().silent)
        server.emplace(4040);
    auto run = run_client(GetParam().args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.err, GetParam().err.empty() ? "" : "External_Control_UDP_client: " + GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(Client, ClientPingOption, ::testing::ValuesIn(option_form_cases), case_name{});

// ---- socket errors, with the system's words for them ---------------------------

// In a network namespace of the test's own with loopback alone, there is no
// route to any other address: connect fails at once, and nothing leaves.
TEST(ClientSocketError, UnreachableNetworkIsSaidWithItsNumberAndText)
{
    if (!own_network())
        GTEST_SKIP() << "no network namespace of the test's own here (" << std::strerror(errno) << ")";
    for (std::vector<std::string> args : {std::vector<std::string>{"--host", "192.0.2.1", "ABC", "1"},
                                          std::vector<std::string>{"-c", "1", "--host", "192.0.2.1", "ABC"}}) {
        auto run = run_client(args);
        EXPECT_EQ(run.status, 2) << args[0];
        EXPECT_EQ(run.out, "") << args[0];
        EXPECT_EQ(run.err, "External_Control_UDP_client: connect failed with error 101 (Network is unreachable)\n")
            << args[0];
    }
}

// A firewall on the device's host that rejects with an ICMP "destination
// unreachable" of the given code (10 "host prohibited", 9 "network
// prohibited", 13 "administratively prohibited"): it takes the first request
// at 127.0.0.1:port and sends that error back, quoting the request's IP and
// UDP headers as a router does. The client's connected socket then reports
// the error the system makes of that code.
class rejecting_firewall {
public:
    rejecting_firewall(std::uint16_t port, std::uint8_t code) : port_(port), code_(code)
    {
        fd_ = loopback_udp_socket(port);
        raw_ = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_ICMP);
        if (fd_ < 0 || raw_ < 0)
            return;
        thread_ = std::thread([this] { reject_first(); });
    }
    ~rejecting_firewall()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
        if (raw_ >= 0)
            close(raw_);
    }
    bool ready() const { return fd_ >= 0 && raw_ >= 0; }

private:
    static std::uint16_t checksum(const std::uint8_t* data, std::size_t size)
    {
        std::uint32_t sum = 0;
        for (std::size_t i = 0; i + 1 < size; i += 2)
            sum += static_cast<std::uint32_t>(data[i] << 8 | data[i + 1]);
        if (size % 2)
            sum += static_cast<std::uint32_t>(data[size - 1] << 8);
        while (sum >> 16)
            sum = (sum & 0xffff) + (sum >> 16);
        return static_cast<std::uint16_t>(~sum);
    }

    void reject_first()
    {
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, static_cast<int>(patience.count() * 1000)) != 1)
            return;
        std::uint8_t buf[65536];
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        ssize_t got = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < 0)
            return;
        std::uint8_t icmp[36] = {3, code_};   // destination unreachable
        std::uint8_t* ip = icmp + 8;
        std::uint16_t total = htons(static_cast<std::uint16_t>(28 + got));
        std::uint32_t to = htonl(INADDR_LOOPBACK);
        ip[0] = 0x45;
        std::memcpy(ip + 2, &total, 2);
        ip[8] = 64;
        ip[9] = IPPROTO_UDP;
        std::memcpy(ip + 12, &from.sin_addr, 4);
        std::memcpy(ip + 16, &to, 4);
        std::uint16_t sum = htons(checksum(ip, 20));
        std::memcpy(ip + 10, &sum, 2);
        std::uint8_t* udp = ip + 20;
        std::uint16_t port = htons(port_);
        std::uint16_t length = htons(static_cast<std::uint16_t>(8 + got));
        std::memcpy(udp, &from.sin_port, 2);
        std::memcpy(udp + 2, &port, 2);
        std::memcpy(udp + 4, &length, 2);
        sum = htons(checksum(icmp, sizeof icmp));
        std::memcpy(icmp + 2, &sum, 2);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = to;
        sendto(raw_, icmp, sizeof icmp, 0, reinterpret_cast<sockaddr*>(&address), sizeof address);
    }

    std::uint16_t port_;
    std::uint8_t code_;
    int fd_ = -1;
    int raw_ = -1;
    std::thread thread_;
};

struct rejected_case {
    const char* name;
    std::uint8_t code;
    std::vector<std::string> args;
    std::string out;
    std::string err;
};

const char* const one_request_sent = "Sent 97 bytes to 127.0.0.1:4041: tag \"ABC\", number 1.\n";
const char* const no_route_to_host = "recvfrom failed with error 113 (No route to host)\n";

// The time-out is far beyond the test's patience: the error must end the wait.
const rejected_case rejected_cases[] = {
    {"host_prohibited", 10, {"--port", "4041", "-W", "600", "ABC", "1"}, one_request_sent, no_route_to_host},
    {"host_prohibited_ping", 10, {"--port", "4041", "-W", "600", "-c", "3", "ABC"},
     "Sending 97-byte requests to 127.0.0.1:4041 every 1 s: tag \"ABC\", number the sequence.\n"
     "\n--- 127.0.0.1:4041 ---\n1 sent, 0 received, 100% lost\n",
     no_route_to_host},
    {"administratively_prohibited", 13, {"--port", "4041", "-W", "600", "ABC", "1"}, one_request_sent,
     no_route_to_host},
    // The system makes a network's refusal the error of a network it has no
    // route to.
    {"network_prohibited", 9, {"--port", "4041", "-W", "600", "ABC", "1"}, one_request_sent,
     "recvfrom failed with error 101 (Network is unreachable)\n"},
};

class ClientRejected : public ::testing::TestWithParam<rejected_case> {};

TEST_P(ClientRejected, SaysTheErrorWithItsNumberAndStatus2)
{
    if (!own_network())
        GTEST_SKIP() << "no network namespace of the test's own here (" << std::strerror(errno) << ")";
    rejecting_firewall firewall(4041, GetParam().code);
    if (!firewall.ready())
        GTEST_SKIP() << "raw sockets refused here (" << std::strerror(errno) << ")";
    auto run = run_client(GetParam().args);
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, GetParam().out);
    EXPECT_EQ(run.err, "External_Control_UDP_client: " + GetParam().err);
}

INSTANTIATE_TEST_SUITE_P(Client, ClientRejected, ::testing::ValuesIn(rejected_cases), case_name{});

} // namespace

namespace {

// ---- two instances on one host ---------------------------------------------------

std::string file_text(const std::string& path)
{
    std::string all;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char chunk[4096];
        std::size_t n;
        while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
            all.append(chunk, n);
        std::fclose(f);
    }
    return all;
}

bool wait_for_file_text(const std::string& path, std::string_view text)
{
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (file_text(path).find(text) == std::string::npos) {
        if (std::chrono::steady_clock::now() >= deadline)
            return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The port is fixed, so a second instance needs a network namespace of its
// own, reached over a veth link, as the README's recipe makes it: one
// instance here, one in the other namespace at 10.40.0.2, both at once, and
// each answers the client that asks it and no other.
TEST(TwoInstances, EachInItsOwnNetworkNamespaceAnswersItsOwnClient)
{
    if (!own_network())
        GTEST_SKIP() << "no network namespace of the test's own here (" << std::strerror(errno) << ")";
    char dir_template[] = "/tmp/ecu-two-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    std::string responder = RESPONDER_PATH;
    // The recipe, with a process of its own holding the second namespace.
    auto made = command_output(
        "set -e; cd " + dir + "; unshare -n sleep 600 >/dev/null 2>&1 & echo $! > holder; h=$(cat holder); i=0; "
        "while [ \"$(readlink /proc/$h/ns/net)\" = \"$(readlink /proc/self/ns/net)\" ]; do "
        "i=$((i+1)); [ $i -lt 10000 ] || exit 1; sleep 0.001; done; "
        "ip link add ecu-one type veth peer name ecu-two netns /proc/$h/ns/net; "
        "ip addr add 10.40.0.1/24 dev ecu-one; ip link set ecu-one up; "
        "nsenter --net=/proc/$h/ns/net sh -c 'ip link set lo up; ip addr add 10.40.0.2/24 dev ecu-two; "
        "ip link set ecu-two up'; "
        "setsid " + responder + " </dev/null >one.log 2>&1 & echo $! > one.pid; "
        "setsid nsenter --net=/proc/$h/ns/net " + responder + " </dev/null >two.log 2>&1 & echo $! > two.pid; "
        "echo made");
    struct end_all {
        std::string dir;
        ~end_all()
        {
            for (const char* name : {"one.pid", "two.pid", "holder"}) {
                int pid = std::atoi(file_text(dir + "/" + name).c_str());
                if (pid > 0)
                    kill(pid, SIGKILL);
            }
            std::system(("rm -rf " + dir).c_str());
        }
    } cleanup{dir};
    ASSERT_TRUE(made && made->find("made") != std::string::npos) << (made ? *made : "sh failed");
    ASSERT_TRUE(wait_for_file_text(dir + "/one.log", ready_line)) << file_text(dir + "/one.log");
    ASSERT_TRUE(wait_for_file_text(dir + "/two.log", ready_line)) << file_text(dir + "/two.log");

    auto here = run_client({"One", "1"});
    EXPECT_EQ(here.status, 0) << here.out << here.err;
    auto there = run_client({"--host", "10.40.0.2", "Two", "2"});
    EXPECT_EQ(there.status, 0) << there.out << there.err;
    EXPECT_TRUE(wait_for_file_text(dir + "/one.log", "One - 1\n"));
    EXPECT_TRUE(wait_for_file_text(dir + "/two.log", "Two - 2\n"));
    EXPECT_EQ(file_text(dir + "/one.log"), std::string(ready_line) + "One - 1\n");
    EXPECT_EQ(file_text(dir + "/two.log"), std::string(ready_line) + "Two - 2\n");
}

} // namespace

namespace {

// The README's recipe for two instances, as the README has it: the lines of
// its command block, the client's command line it gives for the second
// instance, and the command that removes it all.
struct two_instances_recipe {
    std::vector<std::string> setup;   // every line of the block but the last
    std::string second;               // the last: the second instance itself
    std::string client;
    std::string remove;
};

std::optional<two_instances_recipe> readme_two_instances_recipe()
{
    std::string readme = file_text(README_PATH);
    auto begin = readme.find("\n- Two instances on one host:");
    if (begin == std::string::npos)
        return std::nullopt;
    auto end = readme.find("\n- ", begin + 1);
    std::string item = readme.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
    two_instances_recipe recipe;
    std::vector<std::string> block;
    std::size_t at = 0;
    while (at < item.size()) {
        auto next = item.find('\n', at);
        std::string line = item.substr(at, next == std::string::npos ? std::string::npos : next - at);
        at = next == std::string::npos ? item.size() : next + 1;
        if (line.starts_with("      ") && line.find_first_not_of(' ') != std::string::npos)
            block.push_back(line.substr(6));
    }
    // The inline commands: `External_Control_UDP_client ...` and `ip netns del ...`.
    for (std::size_t tick = item.find('`'); tick != std::string::npos; tick = item.find('`', tick + 1)) {
        auto close = item.find('`', tick + 1);
        if (close == std::string::npos)
            break;
        std::string span = item.substr(tick + 1, close - tick - 1);
        if (span.starts_with("External_Control_UDP_client "))
            recipe.client = span;
        else if (span.starts_with("ip netns del "))
            recipe.remove = span;
        tick = close;
    }
    if (block.size() < 2 || recipe.client.empty() || recipe.remove.empty())
        return std::nullopt;
    recipe.second = block.back();
    block.pop_back();
    recipe.setup = block;
    return recipe;
}

// Starts a shell command line (sh -c, the command exec'd in its place) in a
// session of its own, with the signal dispositions a user's shell gives a
// program, standard input from /dev/null and both outputs to log. Its pid.
int start_logged(const std::string& line, const std::string& log)
{
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int in = open("/dev/null", O_RDONLY);
        int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (in < 0 || out < 0)
            _exit(126);
        dup2(in, STDIN_FILENO);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
        default_signals_for_exec();
        std::string command = "exec " + line;
        execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

std::string directory_of(const std::string& path)
{
    return path.substr(0, path.rfind('/'));
}

// The README's recipe run line by line as it stands, as root, with both
// programs found on PATH as an installed copy is. Run in a network namespace
// of the test's own and, since `ip netns add` names namespaces in
// /run/netns for the whole system, with a /run/netns of the test's own in
// a mount namespace of its own: the name ecu2 is never seen outside. Both
// instances at once: the first answers at 127.0.0.1 and at this side's
// address of the link, the second at the address the README gives; and once
// the second has ended, the README's removal takes the link with it.
TEST(TwoInstances, TheReadmeRecipeRunsAsWritten)
{
    auto recipe = readme_two_instances_recipe();
    ASSERT_TRUE(recipe) << "README.md no longer holds the two instances recipe as this test reads it";
    if (!own_network())
        GTEST_SKIP() << "no network namespace of the test's own here (" << std::strerror(errno) << ")";
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no mount namespace of the test's own here (" << std::strerror(errno) << ")";
    // Where the system has no /run/netns yet, a /run of the test's own to
    // make it in: nothing is made in the system's.
    struct stat run_netns{};
    const char* own_mount = stat("/run/netns", &run_netns) == 0 ? "/run/netns" : "/run";
    if (mount("tmpfs", own_mount, "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "mode=0755") != 0 ||
        (std::string_view(own_mount) == "/run" && mkdir("/run/netns", 0755) != 0))
        GTEST_SKIP() << "no /run/netns of the test's own (" << std::strerror(errno) << ")";

    char dir_template[] = "/tmp/ecu-recipe-XXXXXX";
    ASSERT_NE(mkdtemp(dir_template), nullptr);
    std::string dir = dir_template;
    const char* old_path = std::getenv("PATH");
    std::string saved_path = old_path != nullptr ? old_path : "/usr/sbin:/usr/bin:/sbin:/bin";
    setenv("PATH", (directory_of(RESPONDER_PATH) + ":" + directory_of(CLIENT_PATH) + ":" + saved_path).c_str(), 1);
    struct end_all {
        std::string dir;
        std::string saved_path;
        std::string remove;
        const char* own_mount;
        int pids[2] = {-1, -1};
        ~end_all()
        {
            for (int pid : pids)
                if (pid > 0) {
                    kill(pid, SIGKILL);
                    waitpid(pid, nullptr, 0);
                }
            command_output(remove + " 2>/dev/null; :");
            umount2(own_mount, MNT_DETACH);
            setenv("PATH", saved_path.c_str(), 1);
            std::system(("rm -rf " + dir).c_str());
        }
    } cleanup{dir, saved_path, recipe->remove, own_mount};

    for (const auto& line : recipe->setup) {
        auto made = command_output(line);
        ASSERT_TRUE(made) << "the README's line failed: " << line;
    }
    std::string one_log = dir + "/one.log";
    std::string two_log = dir + "/two.log";
    cleanup.pids[0] = start_logged("External_Control_UDP", one_log);
    cleanup.pids[1] = start_logged(recipe->second, two_log);
    ASSERT_TRUE(wait_for_file_text(one_log, ready_line)) << file_text(one_log);
    ASSERT_TRUE(wait_for_file_text(two_log, ready_line)) << recipe->second << ": " << file_text(two_log);

    auto there = command_output(recipe->client);
    EXPECT_TRUE(there) << "the README's client line was not answered: " << recipe->client;
    auto here = run_client({"One", "1"});
    EXPECT_EQ(here.status, 0) << here.out << here.err;
    auto link_side = run_client({"--host", "10.40.0.1", "One", "2"});
    EXPECT_EQ(link_side.status, 0) << link_side.out << link_side.err;
    EXPECT_TRUE(wait_for_file_text(one_log, "One - 2\n"));
    EXPECT_EQ(file_text(one_log), std::string(ready_line) + "One - 1\nOne - 2\n");
    // The README's client request, and nothing else, reached the second.
    std::string second_lines = file_text(two_log);
    ASSERT_TRUE(second_lines.starts_with(ready_line)) << second_lines;
    std::string after_ready = second_lines.substr(ready_line.size());
    EXPECT_EQ(std::count(after_ready.begin(), after_ready.end(), '\n'), 1) << second_lines;

    // The second instance ended by a signal, then removed.
    kill(cleanup.pids[1], SIGTERM);
    int status = 0;
    ASSERT_EQ(waitpid(cleanup.pids[1], &status, 0), cleanup.pids[1]);
    cleanup.pids[1] = -1;
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
    ASSERT_TRUE(command_output(recipe->remove)) << recipe->remove;
    struct stat named{};
    EXPECT_NE(stat("/run/netns/ecu2", &named), 0) << "the namespace's name is left";
    // The link goes with its other end's namespace, once the system has let go of it.
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (command_output("ip link show ecu-one") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(2ms);
    EXPECT_FALSE(command_output("ip link show ecu-one")) << "the link outlived the removal";
    auto still = run_client({"One", "3"});
    EXPECT_EQ(still.status, 0) << "the first instance no longer answers: " << still.out << still.err;
}

} // namespace
