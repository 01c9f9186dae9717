// The reply leaves from the address the request was sent to. A controller
// with a connected socket (connect() to the device's address, then send and
// recv) takes a datagram only from that address: a reply from any other
// address of this host is dropped, and the controller times out while the
// responder's line says all went well.
//
// Each test runs in a network namespace of its own. A second namespace, the
// far host, stands for another machine on a link (veth) of the test's.
#include "case_name.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The far host's namespace is kept by a descriptor of the test's; ip and
// nsenter reach it through /proc/PID/fd/N.
class far_host {
public:
    far_host()
    {
        // A namespace belongs to the task that made it: a thread of its own
        // makes it, and the descriptor keeps it after the thread is gone.
        std::thread([this] {
            if (unshare(CLONE_NEWNET) == 0)
                ns_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
        }).join();
    }
    ~far_host()
    {
        if (ns_ >= 0)
            close(ns_);
    }
    far_host(const far_host&) = delete;
    far_host& operator=(const far_host&) = delete;

    bool made() const { return ns_ >= 0; }
    // The namespace's path for ip's "netns" and nsenter's "--net".
    std::string path() const
    {
        return "/proc/" + std::to_string(getpid()) + "/fd/" + std::to_string(ns_);
    }
    // Runs a shell command inside the far host; true when it succeeded.
    bool run(const std::string& command) const
    {
        std::string line = "nsenter --net=" + path() + " sh -c '" + command + "'";
        return std::system(line.c_str()) == 0;
    }
    // A UDP socket made inside the far host, bound to any free port.
    int udp_socket() const
    {
        int fd = -1;
        std::thread([this, &fd] {
            if (setns(ns_, CLONE_NEWNET) == 0)
                fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        }).join();
        return fd;
    }

private:
    int ns_ = -1;
};

sockaddr_in address_of(const char* dotted, std::uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    inet_pton(AF_INET, dotted, &a.sin_addr);
    return a;
}

std::string dotted(const sockaddr_in& a)
{
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
    return text;
}

// The next datagram on fd within limit, and where it came from.
std::optional<bytes> receive_on(int fd, sockaddr_in* from, std::chrono::milliseconds limit = patience)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(limit.count())) != 1)
        return std::nullopt;
    bytes datagram(65536);
    socklen_t from_len = sizeof *from;
    ssize_t n = recvfrom(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(from),
                         &from_len);
    if (n < 0)
        return std::nullopt;
    datagram.resize(static_cast<std::size_t>(n));
    return datagram;
}

// In the test's own namespace, the link ecu-near with 10.9.0.1/24 and a
// second address 10.9.0.2/24 on it, as a workstation given the device's
// address has; the far host at 10.9.0.100/24 behind it. A second link,
// ecu-other with 10.8.0.1/24, which the far host reaches through 10.9.0.1.
// Nothing answers on the second link: it only holds an address.
bool make_links(const far_host& far)
{
    std::string ns = far.path();
    return std::system(("ip link add ecu-near type veth peer name ecu-far netns " + ns +
                        " && ip address add 10.9.0.1/24 dev ecu-near"
                        " && ip address add 10.9.0.2/24 dev ecu-near"
                        " && ip link set ecu-near up"
                        " && ip link add ecu-other type veth peer name ecu-other-end"
                        " && ip address add 10.8.0.1/24 dev ecu-other"
                        " && ip link set ecu-other-end up && ip link set ecu-other up")
                           .c_str()) == 0 &&
           far.run("ip link set lo up && ip address add 10.9.0.100/24 dev ecu-far && "
                   "ip link set ecu-far up && ip route add 10.8.0.0/24 via 10.9.0.1");
}

// Sends datagram from fd to address:4040; true when it went whole.
bool send_to(int fd, const char* address, const bytes& datagram)
{
    sockaddr_in to = address_of(address, responder_port);
    return sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(datagram.size());
}

// The host of several addresses and the far host, made before the
// responder starts.
class ReplySource : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!own_network())
            GTEST_SKIP() << "no network namespace of the test's own here (" << std::strerror(errno) << ")";
        if (!far.made() || !make_links(far))
            GTEST_SKIP() << "cannot make a second namespace and veth links here";
    }

    far_host far;
};

// ---- a connected controller gets its reply -----------------------------------

struct asked_address_case {
    const char* name;
    const char* address;   // the responder's address the controller asks
    bool from_far_host;    // asked from the far host, else from this host
};

const asked_address_case asked_address_cases[] = {
    {"loopback_127_0_0_1", "127.0.0.1", false},
    {"loopback_127_0_0_2", "127.0.0.2", false},
    {"host_name_127_0_1_1", "127.0.1.1", false},
    {"link_address_from_this_host", "10.9.0.1", false},
    {"second_link_address_from_this_host", "10.9.0.2", false},
    {"link_address_from_far_host", "10.9.0.1", true},
    {"second_link_address_from_far_host", "10.9.0.2", true},
    {"other_link_address_from_far_host", "10.8.0.1", true},
};

class ConnectedController : public ReplySource,
                            public ::testing::WithParamInterface<asked_address_case> {};

// The controller connects its socket to the address it asks, as C, Python
// and Node controllers (and the project's client) do: the system then
// drops a reply from any other address before recv sees it.
TEST_P(ConnectedController, GetsItsReplyFromTheAddressItAsked)
{
    const auto& c = GetParam();
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());

    int fd = c.from_far_host ? far.udp_socket() : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    sockaddr_in device = address_of(c.address, responder_port);
    ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&device), sizeof device), 0) << std::strerror(errno);
    bytes request = make_datagram("Con", 1, 97);
    ASSERT_EQ(send(fd, request.data(), request.size(), 0), static_cast<ssize_t>(request.size()));

    sockaddr_in from{};
    auto reply = receive_on(fd, &from);
    close(fd);
    ASSERT_TRUE(reply) << "no reply reached a socket connected to " << c.address;
    EXPECT_EQ(*reply, expected_reply());
    EXPECT_EQ(dotted(from), c.address);
    EXPECT_TRUE(responder.wait_for_output(summary_line(request)));
    EXPECT_EQ(responder.output(), std::string(ready_line) + summary_line(request));
}

INSTANTIATE_TEST_SUITE_P(ReplySource, ConnectedController, ::testing::ValuesIn(asked_address_cases),
                         case_name{});

// Controllers that each ask another of the responder's addresses, their
// requests queued while it is stopped, so that one receive takes them all:
// each reply still leaves from the address its own request asked.
TEST_F(ReplySource, ConnectedControllersTakenInOneReceiveEachGetTheirReply)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());

    struct controller {
        const asked_address_case* asked;
        int fd;
        bytes request;
    };
    std::vector<controller> controllers;
    std::uint32_t number = 0;
    for (const auto& c : asked_address_cases) {
        int fd = c.from_far_host ? far.udp_socket() : socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        sockaddr_in device = address_of(c.address, responder_port);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&device), sizeof device), 0) << std::strerror(errno);
        controllers.push_back({&c, fd, make_datagram("Bat", ++number, 97)});
    }

    responder.signal(SIGSTOP);
    ASSERT_TRUE(responder.wait_stopped());
    std::string lines;
    for (const auto& c : controllers) {
        long before = queued_bytes();
        ASSERT_EQ(send(c.fd, c.request.data(), c.request.size(), 0), static_cast<ssize_t>(c.request.size()));
        ASSERT_TRUE(wait_queued_beyond(before)) << "the request to " << c.asked->address << " was not queued";
        lines += summary_line(c.request);
    }
    responder.signal(SIGCONT);

    // The replies go together: one patience for them all.
    auto deadline = std::chrono::steady_clock::now() + patience;
    for (const auto& c : controllers) {
        sockaddr_in from{};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        auto reply = receive_on(c.fd, &from, std::max(left, 0ms));
        close(c.fd);
        EXPECT_TRUE(reply) << "no reply reached the socket connected to " << c.asked->address;
        if (reply) {
            EXPECT_EQ(*reply, expected_reply()) << c.asked->name;
            EXPECT_EQ(dotted(from), c.asked->address);
        }
    }
    // One receive took them all: their lines in the order they came.
    EXPECT_TRUE(responder.wait_for_output(lines));
    EXPECT_EQ(responder.output(), std::string(ready_line) + lines);
}

// ---- a broadcast is answered from the link's own address --------------------

// A controller that looks for devices with a broadcast on its link gets the
// reply from the responder's address on that link: the datagram was sent to
// no address of the responder's own to reply from.
TEST_F(ReplySource, SubnetBroadcastIsAnsweredFromTheLinksOwnAddress)
{
    responder_process responder;
    ASSERT_TRUE(responder.wait_ready());

    int fd = far.udp_socket();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
    bytes request = make_datagram("Brd", 2, 97);
    ASSERT_TRUE(send_to(fd, "10.9.0.255", request)) << std::strerror(errno);

    sockaddr_in from{};
    auto reply = receive_on(fd, &from);
    close(fd);
    ASSERT_TRUE(reply) << "the broadcast was not answered";
    EXPECT_EQ(*reply, expected_reply());
    EXPECT_EQ(dotted(from), "10.9.0.1");
    EXPECT_TRUE(responder.wait_for_output(summary_line(request)));
    EXPECT_EQ(responder.output(), std::string(ready_line) + summary_line(request));
}

// ---- the asked address gone before the reply ---------------------------------

// Datagrams queued on the responder's port.
bool request_queued()
{
    return queued_bytes() > 0;
}

// The address a request was sent to is removed before its reply goes (the
// responder was stopped meanwhile): the reply cannot leave from it, and
// must not leave from another address either (which a controller would drop
// as it drops any stranger's datagram). The request keeps its line,
// the failed send has its error line, and the service goes on.
TEST_F(ReplySource, AskedAddressGoneBeforeTheReplyIsADestinationError)
{
    launch_options options;
    options.terminal = launch_options::keyboard::none;
    responder_process responder(options);
    ASSERT_TRUE(responder.wait_ready());

    int fd = far.udp_socket();
    ASSERT_GE(fd, 0) << std::strerror(errno);
    responder.signal(SIGSTOP);
    ASSERT_TRUE(responder.wait_stopped());
    bytes request = make_datagram("Gon", 3, 97);
    ASSERT_TRUE(send_to(fd, "10.9.0.2", request)) << std::strerror(errno);
    auto deadline = std::chrono::steady_clock::now() + patience;
    while (!request_queued() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(request_queued()) << "the request never reached the responder's queue";
    ASSERT_EQ(std::system("ip address del 10.9.0.2/24 dev ecu-near"), 0);
    responder.signal(SIGCONT);

    std::string lines = std::string(ready_line) + summary_line(request);
    ASSERT_TRUE(responder.wait_for_output(lines + "ERROR: sendto failed with error ")) << responder.output();
    sockaddr_in from{};
    EXPECT_FALSE(receive_on(fd, &from, 300ms)) << "a reply came from " << dotted(from);

    // The service goes on, at the address that is left.
    bytes next = make_datagram("Nxt", 4, 97);
    ASSERT_TRUE(send_to(fd, "10.9.0.1", next)) << std::strerror(errno);
    auto reply = receive_on(fd, &from);
    close(fd);
    ASSERT_TRUE(reply);
    EXPECT_EQ(*reply, expected_reply());
    EXPECT_EQ(dotted(from), "10.9.0.1");
    ASSERT_TRUE(responder.wait_for_output(summary_line(next)));
    // The system says EINVAL or ENETUNREACH, as its version has it.
    std::string out = responder.output();
    EXPECT_TRUE(out == lines + "ERROR: sendto failed with error 22\n" + summary_line(next) ||
                out == lines + "ERROR: sendto failed with error 101\n" + summary_line(next))
        << out;
    EXPECT_TRUE(responder.running());
}

} // namespace
