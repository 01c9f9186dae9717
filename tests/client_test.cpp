// The client program, run as a user runs it: against the real responder, with
// nothing listening, with bad command lines, and against a stand-in server
// that answers something else. Its hex dump is compared with xxd's.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef CLIENT_PATH
#error CLIENT_PATH must name the client executable
#endif

namespace {

struct client_run {
    std::optional<int> status;   // the exit status; nothing when it hung or died
    std::string out;
    std::string err;
};

// Runs the client with args, standard input from /dev/null, and collects
// what it writes until it ends (or is killed after patience).
client_run run_client(std::vector<std::string> args)
{
    client_run run;
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return run;
    pid_t pid = fork();
    if (pid == 0) {
        int in = open("/dev/null", O_RDONLY);
        dup2(in, STDIN_FILENO);
        dup2(out[1], STDOUT_FILENO);
        dup2(err[1], STDERR_FILENO);
        std::vector<char*> argv{const_cast<char*>(CLIENT_PATH)};
        for (auto& a : args)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        execv(CLIENT_PATH, argv.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    auto deadline = std::chrono::steady_clock::now() + patience;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open_pipes = 2;
    while (open_pipes > 0 && std::chrono::steady_clock::now() < deadline) {
        if (poll(fds, 2, 100) <= 0)
            continue;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            char buf[4096];
            ssize_t n = read(fds[i].fd, buf, sizeof buf);
            if (n > 0) {
                (i == 0 ? run.out : run.err).append(buf, static_cast<std::size_t>(n));
            } else {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open_pipes;
            }
        }
    }
    for (auto& p : fds)
        if (p.fd >= 0) {
            kill(pid, SIGKILL);
            close(p.fd);
        }
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && open_pipes == 0)
        run.status = WEXITSTATUS(status);
    return run;
}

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

TEST(ClientWithoutServer, TimesOutWithStatus2)
{
    auto run = run_client({"--port", "4041", "--timeout", "0.5", "Nob", "1"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "Sent 97 bytes to 127.0.0.1:4041: tag \"Nob\", number 1.\n");
    EXPECT_EQ(run.err, "External_Control_UDP_client: no reply from 127.0.0.1:4041 within 0.5 s\n");
}

TEST(ClientWithoutServer, WaitsTwoSecondsForPort4040ByDefault)
{
    auto run = run_client({"Def", "2"});
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.out, "Sent 97 bytes to 127.0.0.1:4040: tag \"Def\", number 2.\n");
    EXPECT_EQ(run.err, "External_Control_UDP_client: no reply from 127.0.0.1:4040 within 2 s\n");
}

TEST(ClientUsage, HelpPrintsTheUsageAndExitsZero)
{
    auto run = run_client({"--help"});
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out.rfind("Usage: External_Control_UDP_client [OPTION]... TAG NUMBER\n", 0), 0u)
        << run.out;
    EXPECT_NE(run.out.find("Exit status: 0"), std::string::npos) << run.out;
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
    {"tag_too_long", {"ABCD", "1"}, "TAG is at most 3 bytes: ABCD"},
    {"number_too_large", {"A", "4294967296"}, "NUMBER must be -2147483648 to 4294967295: 4294967296"},
    {"number_too_small", {"A", "-2147483649"}, "NUMBER must be -2147483648 to 4294967295: -2147483649"},
    {"number_not_a_number", {"A", "12x"}, "NUMBER must be -2147483648 to 4294967295: 12x"},
    {"number_empty", {"A", ""}, "NUMBER must be -2147483648 to 4294967295: "},
    {"size_too_large", {"--size", "65508", "A", "1"}, "size must be 0 to 65507: 65508"},
    {"size_without_value", {"A", "1", "--size"}, "missing value for: --size"},
    {"port_zero", {"--port", "0", "A", "1"}, "port must be 1 to 65535: 0"},
    {"host_not_an_address", {"--host", "localhost", "A", "1"}, "not an IPv4 address: localhost"},
    {"time_out_zero", {"--timeout", "0", "A", "1"}, "time-out must be more than 0 and at most 3600 seconds: 0"},
    {"unknown_option", {"-h", "A", "1"}, "unknown option: -h"},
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

// Receives one datagram on 127.0.0.1 at a port of its own and answers it with
// a reply given in advance; with a stray, another socket of the same host
// sends the client a datagram of its own first.
class stand_in_server {
public:
    explicit stand_in_server(bytes reply, bytes stray = {})
    {
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this, reply = std::move(reply), stray = std::move(stray)] {
            pollfd p{fd_, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(patience.count() * 1000)) != 1)
                return;
            std::vector<std::uint8_t> buf(65536);
            sockaddr_in from{};
            socklen_t from_len = sizeof from;
            ssize_t n = recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from),
                                 &from_len);
            if (n < 0)
                return;
            request_.assign(buf.begin(), buf.begin() + n);
            if (!stray.empty()) {
                int other = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                sendto(other, stray.data(), stray.size(), 0, reinterpret_cast<sockaddr*>(&from),
                       from_len);
                close(other);
            }
            sendto(fd_, reply.data(), reply.size(), 0, reinterpret_cast<sockaddr*>(&from), from_len);
        });
    }
    ~stand_in_server()
    {
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable())
            thread_.join();
        close(fd_);
    }
    std::uint16_t port() const { return port_; }
    // The request received, once the server has answered it.
    const bytes& request()
    {
        if (thread_.joinable())
            thread_.join();
        return request_;
    }

private:
    int fd_ = -1;
    std::uint16_t port_ = 0;
    bytes request_;
    std::thread thread_;
};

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
    stand_in_server server(GetParam().reply);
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
// it comes first: anyone can send one to the client's port.
TEST(ClientStrayDatagram, IsIgnoredAndTheReplyFromThePortAskedIsJudged)
{
    stand_in_server server(expected_reply(), bytes{'n', 'o', 't', ' ', 'i', 't'});
    std::string port = std::to_string(server.port());
    auto run = run_client({"--port", port, "ABC", "256"});
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Reply of 256 bytes from 127.0.0.1:" + port + ":\n"), std::string::npos)
        << run.out;
    EXPECT_NE(run.err.find("ignored 6 bytes from 127.0.0.1:"), std::string::npos) << run.err;
}

INSTANTIATE_TEST_SUITE_P(Client, ClientOtherReply, ::testing::ValuesIn(reply_cases), case_name{});

} // namespace
