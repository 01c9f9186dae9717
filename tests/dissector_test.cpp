// The Wireshark dissector (wireshark/ecudp.lua), read by tshark on traffic
// captured with dumpcap on the loopback interface of a network namespace of
// the test's own, while the client talks to the real responder and to a
// stand-in that answers something else; and a capture written here whose
// snap length cut the datagrams short.
#include "client_run.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <mutex>
#include <net/if.h>
#include <optional>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef DISSECTOR_PATH
#error DISSECTOR_PATH must name the Lua file of the dissector
#endif

namespace {

bool write_file(const char* path, const std::string& text)
{
    std::ofstream f(path);
    f << text;
    return static_cast<bool>(f.flush());
}

// Moves this test process into a network namespace of its own, with its
// loopback up: port 4040 is then free, and the capture sees nothing but the
// test's own traffic. A user namespace too where a plain one is refused.
bool own_network_namespace()
{
    if (unshare(CLONE_NEWNET) != 0) {
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
            return false;
        write_file("/proc/self/setgroups", "deny");
        if (!write_file("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !write_file("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
            return false;
    }
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, sizeof ifr.ifr_name, "lo");
    bool up = ioctl(fd, SIOCGIFFLAGS, &ifr) == 0 && (ifr.ifr_flags |= IFF_UP, ioctl(fd, SIOCSIFFLAGS, &ifr) == 0);
    close(fd);
    return up;
}

bool installed(const char* program)
{
    return std::system(("command -v " + std::string(program) + " >/dev/null 2>&1").c_str()) == 0;
}

// Skips the test where tshark and dumpcap are missing (fails it on CI, which
// installs them) or where it cannot have a network namespace of its own;
// else moves it into one.
#define REQUIRE_CAPTURE()                                                                                   \
    do {                                                                                                    \
        if (!installed("tshark") || !installed("dumpcap")) {                                                \
            if (std::getenv("CI"))                                                                          \
                FAIL() << "tshark and dumpcap are needed (apt-get install tshark)";                         \
            GTEST_SKIP() << "needs tshark and dumpcap (apt-get install tshark)";                            \
        }                                                                                                   \
        if (!own_network_namespace())                                                                       \
            GTEST_SKIP() << "no network namespace of its own here (needs root or user namespaces)";         \
    } while (0)

// Standard output of a shell command; standard error is left out.
std::string output_of(const std::string& command)
{
    std::string text;
    if (FILE* p = popen((command + " 2>/dev/null").c_str(), "r")) {
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, p)) > 0)
            text.append(buf, n);
        pclose(p);
    }
    return text;
}

// dumpcap capturing the UDP datagrams on lo, its pcapng stream read here as
// it comes (dumpcap flushes a pipe after every frame) and kept in a file. The
// test knows from the stream itself which frames the capture holds: it
// starts its traffic once a probe datagram of its own has come through, so
// the capture is live, and ends it once the frames it expects are there.
// dumpcap's own words ("Capturing on ...") come before its packet socket
// and its filter are in place, and prove nothing.
class capture {
public:
    explicit capture(std::string path) : path_(std::move(path)), log_(path_ + ".log")
    {
        probe_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in self{};
        self.sin_family = AF_INET;
        self.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof self;
        if (probe_ < 0 || bind(probe_, reinterpret_cast<sockaddr*>(&self), len) != 0 ||
            getsockname(probe_, reinterpret_cast<sockaddr*>(&self), &len) != 0)
            return;
        probe_port_ = ntohs(self.sin_port);
        int out[2];
        if (pipe2(out, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            int null = open("/dev/null", O_RDWR);
            int log = open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(null, STDIN_FILENO);
            dup2(out[1], STDOUT_FILENO);
            dup2(log, STDERR_FILENO);
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE})
                signal(sig, SIG_DFL);
            execlp("dumpcap", "dumpcap", "-i", "lo", "-f", "udp", "-w", "-", nullptr);
            _exit(127);
        }
        close(out[1]);
        if (pid_ < 0) {
            close(out[0]);
            return;
        }
        reader_ = std::thread([this, fd = out[0]] { read_stream(fd); });
    }
    ~capture()
    {
        stop();
        if (probe_ >= 0)
            close(probe_);
        unlink(path_.c_str());
        unlink(log_.c_str());
    }
    // Sends probe datagrams (to a socket of the test's own that never reads
    // them), one after another, until one is in the capture.
    bool live()
    {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(probe_port_);
        auto deadline = std::chrono::steady_clock::now() + patience;
        std::unique_lock lock(mutex_);
        while (probes_ == 0 && !ended_ && reader_.joinable() && std::chrono::steady_clock::now() < deadline) {
            sendto(probe_, "probe", 5, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
            changed_.wait_for(lock, 20ms, [this] { return probes_ > 0 || ended_; });
        }
        return probes_ > 0;
    }
    // Waits until the capture holds this many datagrams besides the probes.
    bool wait_for(int count)
    {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, patience, [&] { return frames_ >= count || ended_; });
        return frames_ >= count;
    }
    // Ends the capture and writes the file, every frame seen in it.
    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status;
            auto deadline = std::chrono::steady_clock::now() + patience;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGKILL);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            pid_ = -1;
        }
        if (reader_.joinable()) {
            reader_.join();
            std::ofstream f(path_, std::ios::binary);
            f.write(stream_.data(), static_cast<std::streamsize>(stream_.size()));
        }
    }
    // What dumpcap said, and what the test saw of the stream.
    std::string messages()
    {
        std::ifstream f(log_);
        std::string text{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
        std::lock_guard lock(mutex_);
        return text + "frames seen: " + std::to_string(frames_) + ", probes: " + std::to_string(probes_) +
               (fault_.empty() ? "" : ", " + fault_) + "\n";
    }

private:
    std::uint32_t get32(std::size_t at) const
    {
        std::uint32_t v;
        std::memcpy(&v, stream_.data() + at, 4);
        return v;
    }

    void read_stream(int fd)
    {
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
            if (n < 0)
                continue;
            std::lock_guard lock(mutex_);
            stream_.append(buf, static_cast<std::size_t>(n));
            parse();
            changed_.notify_all();
        }
        close(fd);
        std::lock_guard lock(mutex_);
        ended_ = true;
        changed_.notify_all();
    }

    // Counts the packets of the whole blocks read so far: section header,
    // interface description (its link type) and enhanced packet blocks, in
    // this machine's byte order as dumpcap writes them.
    void parse()
    {
        while (fault_.empty() && stream_.size() - parsed_ >= 12) {
            std::uint32_t type = get32(parsed_), length = get32(parsed_ + 4);
            if (length < 12 || length % 4 != 0) {
                fault_ = "a block of length " + std::to_string(length);
                return;
            }
            if (stream_.size() - parsed_ < length)
                return;
            if (type == 0x0a0d0d0a && get32(parsed_ + 8) != 0x1a2b3c4d)
                fault_ = "a section in the other byte order";
            else if (type == 1)
                link_types_.push_back(static_cast<std::uint16_t>(get32(parsed_ + 8) & 0xffff));
            else if (type == 6)
                packet(get32(parsed_ + 8), parsed_ + 28, get32(parsed_ + 20));
            parsed_ += length;
        }
    }

    // An Ethernet frame (lo's link type) holding an IPv4 UDP datagram: a
    // probe when it goes to the probe socket's port.
    void packet(std::uint32_t interface, std::size_t at, std::uint32_t size)
    {
        auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(stream_[at + i]); };
        if (interface >= link_types_.size() || link_types_[interface] != 1) {
            fault_ = "a frame of a link type other than Ethernet";
            return;
        }
        bool probe = false;
        if (size >= 34 && byte(12) == 0x08 && byte(13) == 0x00 && byte(23) == 17) {
            std::size_t udp = 14 + 4 * (byte(14) & 0x0fu);
            probe = size >= udp + 4 && (byte(udp + 2) << 8 | byte(udp + 3)) == probe_port_;
        }
        ++(probe ? probes_ : frames_);
    }

    std::string path_;
    std::string log_;
    int pid_ = -1;
    int probe_ = -1;
    std::uint16_t probe_port_ = 0;
    std::thread reader_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string stream_;          // the pcapng stream so far
    std::size_t parsed_ = 0;      // up to the end of the last whole block
    std::vector<std::uint16_t> link_types_;
    int frames_ = 0;
    int probes_ = 0;
    bool ended_ = false;
    std::string fault_;
};

const std::vector<const char*> default_fields = {
    "ecudp.kind",     "ecudp.tag",     "ecudp.number",           "ecudp.number_hex", "ecudp.length",
    "ecudp.short",    "ecudp.reply_ok", "ecudp.first_difference", "ecudp.expected",   "_ws.col.Info"};

// tshark's reading of the capture with the dissector loaded (given with -X
// lua_script:, unless lua_script is empty): one line per frame, the fields
// separated by '|'. Booleans are 1 and 0 (later versions of tshark write
// True and False).
std::vector<std::string> dissected(const std::string& capture_file, const std::string& options = "",
                                   const std::string& lua_script = DISSECTOR_PATH,
                                   const std::vector<const char*>& fields = default_fields,
                                   const char* occurrence = "f")
{
    std::string command = "tshark -n " + (lua_script.empty() ? "" : "-X lua_script:" + lua_script) + " " +
                          options + " -r " + capture_file + " -T fields -E separator='|' -E occurrence=" +
                          occurrence;
    for (const char* f : fields)
        command += std::string(" -e ") + f;
    std::vector<std::string> lines;
    std::string text = output_of(command);
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        for (auto [from, to] : {std::pair{"|True|", "|1|"}, std::pair{"|False|", "|0|"}})
            for (std::size_t at; (at = line.find(from)) != std::string::npos;)
                line.replace(at, std::string(from).size(), to);
        lines.push_back(line);
    }
    return lines;
}

struct exchange_case {
    const char* name;
    std::vector<std::string> client_args;
    std::string request;   // the request's fields, as dissected
    std::string reply;     // the reply's
};

const std::string status_reply = "reply||||256||1|||Status reply (256 bytes, as expected)";

// With the real responder: every request gets the status record.
const std::vector<exchange_case> responder_cases = {
    {"normal", {"ABC", "256"}, "request|ABC|256|0x00000100|97|||||Request ABC 256", status_reply},
    {"short", {"--size", "95", "Cut", "0x01020304"},
     "request|Cut|16908288|0x01020000|95|1||||Request Cut 16908288 (short: 95 bytes)", status_reply},
    {"one_byte_tag", {"--size", "1", "X", "7"},
     "request|X^@^@|0|0x00000000|1|1||||Request X^@^@ 0 (short: 1 bytes)", status_reply},
    {"empty", {"--size", "0", "Emp", "1"},
     "request|^@^@^@|0|0x00000000|0|1||||Request ^@^@^@ 0 (short: 0 bytes)", status_reply},
    {"largest", {"--size", "65507", "Max", "12"}, "request|Max|12|0x0000000c|65507|||||Request Max 12",
     status_reply},
    {"negative", {"Neg", "-2147483648"},
     "request|Neg|-2147483648|0x80000000|97|||||Request Neg -2147483648", status_reply},
    {"escape_sequence_tag", {"\x1b[c", "-1"}, "request|^[[c|-1|0xffffffff|97|||||Request ^[[c -1",
     status_reply},
    {"high_and_DEL_bytes_tag", {"\xe1\xff\x7f", "1"},
     "request|M-aM-^?^?|1|0x00000001|97|||||Request M-aM-^?^? 1", status_reply},
};

// With a stand-in on port 4040 that answers something else.
const std::vector<std::pair<answer, std::string>> odd_replies = {
    {{with(expected_reply(), 0x22, {0x03})},
     "reply||||256||0|34|0x02|Reply (256 bytes), not the status record: offset 34 differs, expected 0x02"},
    {{bytes{'E', 'C', 0x00, 0x07}},
     "reply||||4||0|3|0x01|Reply (4 bytes), not the status record: offset 3 differs, expected 0x01"},
    {{bytes{'E', 'C'}},
     "reply||||2||0|2|0x00|Reply (2 bytes), not the status record: shorter than 256 bytes"},
    {{bytes{}}, "reply||||0||0|0|0x45|Reply (0 bytes), not the status record: shorter than 256 bytes"},
    {{[] { auto r = expected_reply(); r.push_back(0); return r; }()},
     "reply||||257||0|256||Reply (257 bytes), not the status record: longer than 256 bytes"},
};

TEST(Dissector, ShowsTheFieldsOfEveryCapturedRequestAndReply)
{
    REQUIRE_CAPTURE();

    std::string file = "/tmp/dissector_test_" + std::to_string(getpid()) + ".pcapng";
    // Two datagrams for each exchange, two more on another port.
    int exchanges = static_cast<int>(responder_cases.size() + odd_replies.size()) + 1;
    capture cap(file);
    ASSERT_TRUE(cap.live()) << cap.messages();
    std::vector<std::string> expected;
    {
        responder_process responder;
        ASSERT_TRUE(responder.wait_ready()) << responder.output();
        for (const auto& c : responder_cases) {
            auto run = run_client(c.client_args);
            ASSERT_EQ(run.status, 0) << c.name << ": " << run.out << run.err;
            expected.push_back(c.request + "  <- " + c.name);
            expected.push_back(c.reply + "  <- " + c.name + "'s reply");
        }
    }
    {
        std::vector<answer> script;
        for (const auto& [a, fields] : odd_replies)
            script.push_back(a);
        stand_in_server server(script, {}, responder_port);
        for (std::size_t i = 0; i < odd_replies.size(); ++i) {
            auto run = run_client({"Odd", std::to_string(i)});
            ASSERT_EQ(run.status, 1) << run.out << run.err;
            expected.push_back("request|Odd|" + std::to_string(i) + "|0x0000000" + std::to_string(i) +
                               "|97|||||Request Odd " + std::to_string(i) + "  <- odd reply " +
                               std::to_string(i));
            expected.push_back(odd_replies[i].second + "  <- odd reply " + std::to_string(i));
        }
    }
    {
        // Another port, for the port preference.
        stand_in_server server({{expected_reply()}}, {}, 4041);
        auto run = run_client({"--port", "4041", "Prt", "9"});
        ASSERT_EQ(run.status, 0) << run.out << run.err;
    }
    ASSERT_TRUE(cap.wait_for(2 * exchanges)) << cap.messages();
    cap.stop();

    auto lines = dissected(file, "-Y 'udp.port == 4040'");
    ASSERT_EQ(lines.size(), expected.size()) << cap.messages();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string want = expected[i].substr(0, expected[i].find("  <- "));
        EXPECT_EQ(lines[i], want) << "frame " << i + 1 << ", " << expected[i].substr(want.size() + 5);
    }

    // Port 4041 is not the protocol's unless the preference says so.
    auto other_port = dissected(file, "-Y 'udp.port == 4041'");
    ASSERT_EQ(other_port.size(), 2u);
    for (const auto& line : other_port)
        EXPECT_EQ(line.rfind("|||||||||", 0), 0u) << "nothing of the protocol on another port: " << line;
    EXPECT_EQ(dissected(file, "-o ecudp.port:4041 -Y 'udp.port == 4041'"),
              (std::vector<std::string>{"request|Prt|9|0x00000009|97|||||Request Prt 9", status_reply}));

    // The note on a short request, in the full view.
    std::string full = output_of("tshark -n -X lua_script:" DISSECTOR_PATH " -r " + file + " -V -Y 'ecudp.short'");
    std::size_t notes = 0;
    for (std::size_t at = 0; (at = full.find("short: fields past the end read as 0\n", at)) != std::string::npos; ++at)
        ++notes;
    EXPECT_EQ(notes, 3u) << full;
    EXPECT_NE(full.find("Number: 16908288 (0x01020000)\n"), std::string::npos) << full;
}

// Sends a datagram to the device's port from a socket bound to 127.0.0.1:port,
// as a controller bound to a port of its own does; the reply, if one comes.
std::optional<bytes> exchange_from(std::uint16_t port, const bytes& datagram)
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    sockaddr_in device = a;
    device.sin_port = htons(responder_port);
    std::optional<bytes> reply;
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&device), sizeof device) == 0 &&
        send(fd, datagram.data(), datagram.size(), 0) == static_cast<ssize_t>(datagram.size())) {
        pollfd p{fd, POLLIN, 0};
        bytes buf(65536);
        ssize_t got;
        if (poll(&p, 1, static_cast<int>(std::chrono::milliseconds(patience).count())) == 1 &&
            (got = recv(fd, buf.data(), buf.size(), 0)) >= 0)
            reply = bytes(buf.begin(), buf.begin() + got);
    }
    if (fd >= 0)
        close(fd);
    return reply;
}

// A controller bound to a port of its own: below the device's, where UDP
// offers its datagrams to that port's dissector first, or above it.
struct controller_port_case {
    const char* name;
    std::uint16_t port;
    std::string_view tag;
    const char* shown_tag;
    // The Protocol column of the request and of the reply where UDP tries
    // the ports' dissectors before the heuristics, as it does by default.
    const char* protocol_by_default;
};

using namespace std::string_view_literals;

// In order: L2TP leaves alone a request that begins with 0 bytes but takes
// the device's reply, and from then on every datagram of the device, to any
// port, unless the exchange is already this protocol's.
const std::vector<controller_port_case> controller_ports = {
    {"syslog", 514, "Slg", "Slg", "Syslog"},
    {"ssdp", 1900, "Ssd", "Ssd", "UDP"},
    {"isakmp", 500, "Isa", "Isa", "ISAKMP"},
    {"openvpn", 1194, "Ovp", "Ovp", "OpenVPN"},
    {"l2tp", 1701, "\0\0\0"sv, "^@^@^@", "ECUDP"},
    {"above_the_device_after_l2tp", 50000, "Hig", "Hig", "ECUDP"},
};

TEST(Dissector, ShowsTheExchangeWhateverTheControllersPort)
{
    REQUIRE_CAPTURE();
    std::string file = "/tmp/dissector_ports_test_" + std::to_string(getpid()) + ".pcapng";
    capture cap(file);
    ASSERT_TRUE(cap.live()) << cap.messages();
    {
        responder_process responder;
        ASSERT_TRUE(responder.wait_ready()) << responder.output();
        for (const auto& c : controller_ports)
            ASSERT_EQ(exchange_from(c.port, make_datagram(c.tag, c.port, 97)), expected_reply()) << c.name;
    }
    ASSERT_TRUE(cap.wait_for(2 * static_cast<int>(controller_ports.size()))) << cap.messages();
    cap.stop();

    // With heuristics tried first, every datagram to or from the device's
    // port is this protocol's, a request or a reply by its direction.
    const std::vector<const char*> fields = {"_ws.col.Protocol", "ecudp.kind", "ecudp.tag", "ecudp.number",
                                             "_ws.col.Info"};
    auto lines = dissected(file, "-o udp.try_heuristic_first:TRUE -Y 'udp.port == 4040'", DISSECTOR_PATH, fields);
    ASSERT_EQ(lines.size(), 2 * controller_ports.size()) << cap.messages();
    for (std::size_t i = 0; i < controller_ports.size(); ++i) {
        const auto& c = controller_ports[i];
        std::string number = std::to_string(c.port);
        EXPECT_EQ(lines[2 * i], "ECUDP|request|" + std::string(c.shown_tag) + "|" + number + "|Request " +
                                    c.shown_tag + " " + number)
            << c.name;
        EXPECT_EQ(lines[2 * i + 1], "ECUDP|reply|||Status reply (256 bytes, as expected)") << c.name << "'s reply";
    }

    // By default another port's dissector takes what it is offered first;
    // once this protocol has an exchange, the rest of it stays here.
    auto by_default = dissected(file, "-Y 'udp.port == 4040'", DISSECTOR_PATH, {"_ws.col.Protocol"});
    ASSERT_EQ(by_default.size(), 2 * controller_ports.size());
    for (std::size_t i = 0; i < controller_ports.size(); ++i) {
        EXPECT_EQ(by_default[2 * i], controller_ports[i].protocol_by_default) << controller_ports[i].name;
        EXPECT_EQ(by_default[2 * i + 1], controller_ports[i].protocol_by_default)
            << controller_ports[i].name << "'s reply";
    }
}

// Hand-made captures: pcap files written here, each record an Ethernet frame
// that holds an IP packet from the loopback address to itself (127.0.0.1, or
// ::1), whole or its first bytes only.

void put16(bytes& b, unsigned v) { b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }
void set16(bytes& b, std::size_t at, unsigned v)
{
    b[at] = std::uint8_t(v >> 8);
    b[at + 1] = std::uint8_t(v);
}
unsigned get16(const bytes& b, std::size_t at) { return unsigned(b[at]) << 8 | b[at + 1]; }
void put32le(bytes& b, std::uint32_t v)
{
    b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

// The Internet checksum of b from offset on, starting from sum (a
// pseudo-header's): tshark checks those of ICMP and ICMPv6, and of UDP over
// IPv6.
unsigned checksum(const bytes& b, std::size_t from, std::uint32_t sum = 0)
{
    for (std::size_t i = from; i < b.size(); i += 2)
        sum += unsigned(b[i]) << 8 | (i + 1 < b.size() ? b[i + 1] : 0u);
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    return ~sum & 0xffff;
}

// The sum of an IPv6 pseudo-header from ::1 to ::1 (each address adds 1).
std::uint32_t loopback6_pseudo_sum(std::size_t length, unsigned protocol)
{
    return 2 + static_cast<std::uint32_t>(length) + protocol;
}

// An IP packet of the given protocol whose payload is length bytes long and
// begins with captured, all the capture holds of it.
bytes ip_packet(unsigned protocol, const bytes& captured, std::size_t length, bool ipv6)
{
    bytes p;
    if (ipv6) {
        put16(p, 0x6000);
        put16(p, 0);
        put16(p, static_cast<unsigned>(length));
        p.insert(p.end(), {std::uint8_t(protocol), 64});
        for (int address = 0; address < 2; ++address) {
            p.insert(p.end(), 15, 0);
            p.push_back(1);
        }
    } else {
        put16(p, 0x4500);
        put16(p, static_cast<unsigned>(20 + length));
        put16(p, 0);
        put16(p, 0x4000);              // don't fragment
        put16(p, 0x4000 | protocol);   // TTL 64
        put16(p, 0);
        p.insert(p.end(), {127, 0, 0, 1, 127, 0, 0, 1});
        set16(p, 10, checksum(p, 0));
    }
    p.insert(p.end(), captured.begin(), captured.end());
    return p;
}

// A UDP datagram from port `from` to port `to` with a payload of length
// bytes, of which the capture holds the first bytes, captured. (Over IPv6 its
// checksum covers only what is captured: give it whole there.)
bytes cut_udp_packet(std::uint16_t from, std::uint16_t to, const bytes& captured, std::size_t length,
                     bool ipv6 = false)
{
    bytes u;
    put16(u, from);
    put16(u, to);
    put16(u, static_cast<unsigned>(8 + length));
    put16(u, 0);   // none, allowed over IPv4
    u.insert(u.end(), captured.begin(), captured.end());
    if (ipv6)
        set16(u, 6, checksum(u, 0, loopback6_pseudo_sum(8 + length, 17)));
    return ip_packet(17, u, 8 + length, ipv6);
}
bytes udp_packet(std::uint16_t from, std::uint16_t to, const bytes& payload, bool ipv6 = false)
{
    return cut_udp_packet(from, to, payload, payload.size(), ipv6);
}

// The ICMP (or ICMPv6) port-unreachable error that answers a whole packet,
// quoting it, as the kernel sends it back when no socket has the port.
bytes port_unreachable(const bytes& packet)
{
    bool ipv6 = packet[0] >> 4 == 6;
    bytes m = {std::uint8_t(ipv6 ? 1 : 3), std::uint8_t(ipv6 ? 4 : 3), 0, 0, 0, 0, 0, 0};
    m.insert(m.end(), packet.begin(), packet.end());
    set16(m, 2, checksum(m, 0, ipv6 ? loopback6_pseudo_sum(m.size(), 58) : 0));
    return ip_packet(ipv6 ? 58 : 1, m, m.size(), ipv6);
}

bool write_capture(const std::string& path, const std::vector<bytes>& packets)
{
    bytes file;
    put32le(file, 0xa1b2c3d4);   // pcap, microseconds
    put16(file, 0x0200);          // version 2.4, little-endian
    put16(file, 0x0400);
    put32le(file, 0);
    put32le(file, 0);
    put32le(file, 65535);         // snap length
    put32le(file, 1);             // Ethernet
    std::uint32_t seconds = 1;
    for (const auto& packet : packets) {
        bool ipv6 = packet[0] >> 4 == 6;
        bytes frame(12, 0);       // both MAC addresses 0, as on lo
        put16(frame, ipv6 ? 0x86dd : 0x0800);
        std::uint32_t whole = static_cast<std::uint32_t>(frame.size()) + (ipv6 ? 40 + get16(packet, 4) : get16(packet, 2));
        frame.insert(frame.end(), packet.begin(), packet.end());
        put32le(file, seconds++);
        put32le(file, 0);
        put32le(file, static_cast<std::uint32_t>(frame.size()));
        put32le(file, whole);
        file.insert(file.end(), frame.begin(), frame.end());
    }
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(file.data()), static_cast<std::streamsize>(file.size()));
    return static_cast<bool>(f.flush());
}

// A capture taken with a snap length shorter than the datagrams: between
// 127.0.0.1 ports 50000 and 4040, the first bytes of a datagram of the given
// length.
struct cut_datagram {
    const char* name;
    bool request;          // to port 4040, or else from it
    std::uint32_t length;  // the datagram's
    bytes captured;        // its first bytes, all the capture has
    std::string fields;    // as dissected
};

bytes first(bytes b, std::size_t n) { b.resize(n); return b; }

// Skips the test where tshark is missing; fails it on CI, which installs it.
#define REQUIRE_TSHARK()                                                                                    \
    do {                                                                                                    \
        if (!installed("tshark")) {                                                                         \
            if (std::getenv("CI"))                                                                          \
                FAIL() << "tshark is needed (apt-get install tshark)";                                      \
            GTEST_SKIP() << "needs tshark (apt-get install tshark)";                                        \
        }                                                                                                   \
    } while (0)

TEST(Dissector, LeavesWhatACutCaptureDoesNotHoldUnknown)
{
    REQUIRE_TSHARK();
    // The fields as in the test above, then the captured length and whether
    // the reply's padding was all 0; Info last.
    const std::vector<const char*> cut_fields = {
        "ecudp.kind",  "ecudp.tag",      "ecudp.number",           "ecudp.number_hex", "ecudp.length",
        "ecudp.short", "ecudp.reply_ok", "ecudp.first_difference", "ecudp.expected",   "ecudp.captured",
        "ecudp.reply.padding_zero", "_ws.col.Info"};
    bytes abc = make_datagram("ABC", 256, 97);
    const std::vector<cut_datagram> cases = {
        {"request, 2 of 97 bytes", true, 97, first(abc, 2),
         "request||||97|||||2||Request AB? ? (captured 2 of 97 bytes)"},
        {"request, the number cut", true, 97, first(abc, 95),
         "request|ABC|||97|||||95||Request ABC ? (captured 95 of 97 bytes)"},
        // The number lies past the end of a short request: 0, known.
        {"short request, 1 of 50 bytes", true, 50, first(abc, 1),
         "request||0|0x00000000|50|1||||1||Request A?? 0 (short: 50 bytes, captured 1)"},
        {"whole request", true, 97, abc, "request|ABC|256|0x00000100|97|||||||Request ABC 256"},
        {"reply, 100 of 256 bytes that match", false, 256, first(expected_reply(), 100),
         "reply||||256|||||100||Status reply? (captured 100 of 256 bytes, those match)"},
        {"reply, 100 of 256 bytes, one differs", false, 256, first(with(expected_reply(), 34, {0x03}), 100),
         "reply||||256||0|34|0x02|100||Reply (256 bytes), not the status record: offset 34 differs, "
         "expected 0x02 (captured 100 of 256 bytes)"},
        {"reply, 100 of 300 bytes that match", false, 300, first(expected_reply(), 100),
         "reply||||300||0|||100||Reply (300 bytes), not the status record: not 256 bytes "
         "(captured 100 of 300 bytes)"},
        {"reply, 100 of 200 bytes that match", false, 200, first(expected_reply(), 100),
         "reply||||200||0|||100||Reply (200 bytes), not the status record: not 256 bytes "
         "(captured 100 of 200 bytes)"},
        {"reply, 100 of 256 bytes, padding not 0", false, 256, first(with(expected_reply(), 40, {0x01}), 100),
         "reply||||256||0|40|0x00|100|0|Reply (256 bytes), not the status record: offset 40 differs, "
         "expected 0x00 (captured 100 of 256 bytes)"},
        {"whole reply", false, 256, expected_reply(),
         "reply||||256||1||||1|Status reply (256 bytes, as expected)"},
    };
    std::string file = "/tmp/dissector_cut_test_" + std::to_string(getpid()) + ".pcap";
    std::vector<bytes> packets;
    for (const auto& d : cases)
        packets.push_back(cut_udp_packet(d.request ? 50000 : 4040, d.request ? 4040 : 50000, d.captured, d.length));
    ASSERT_TRUE(write_capture(file, packets));
    auto lines = dissected(file, "", DISSECTOR_PATH, cut_fields);
    unlink(file.c_str());
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], cases[i].fields) << cases[i].name;
}

// Hand-made captures of what a user may meet, each read with tshark's options.
struct seen_frame {
    const char* what;
    bytes packet;
    std::string fields;   // as dissected
};

struct situation {
    const char* name;
    std::string options;
    std::vector<seen_frame> frames;
};

// The kind of datagram and its main fields, the Protocol and Info columns,
// and the first expert info.
const std::vector<const char*> situation_fields = {"ecudp.kind",       "ecudp.tag",    "ecudp.number",
                                                   "ecudp.length",     "ecudp.reply_ok", "_ws.col.Protocol",
                                                   "_ws.col.Info",     "_ws.expert.message"};

const bytes abc = make_datagram("ABC", 1, 97);
const std::string abc_request = "request|ABC|1|97||ECUDP|Request ABC 1|";
const std::string good_reply = "reply|||256|1|ECUDP|Status reply (256 bytes, as expected)|";
const std::string empty_request = "request|^@^@^@|0|0||ECUDP|Request ^@^@^@ 0 (short: 0 bytes)|"
                                  "Short request (0 bytes): fields past the end read as 0";
const std::string empty_reply = "reply|||0|0|ECUDP|Reply (0 bytes), not the status record: shorter than "
                                "256 bytes|Reply is not the status record: shorter than 256 bytes";

void check_situation(const situation& s)
{
    std::string file = "/tmp/dissector_" + std::string(s.name) + "_" + std::to_string(getpid()) + ".pcap";
    std::vector<bytes> packets;
    for (const auto& f : s.frames)
        packets.push_back(f.packet);
    ASSERT_TRUE(write_capture(file, packets));
    auto lines = dissected(file, s.options, DISSECTOR_PATH, situation_fields);
    unlink(file.c_str());
    ASSERT_EQ(lines.size(), s.frames.size()) << s.name;
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], s.frames[i].fields) << s.name << ", frame " << i + 1 << ": " << s.frames[i].what;
}

TEST(Dissector, TakesTheDirectionFromTheDevicesPort)
{
    REQUIRE_TSHARK();
    const std::vector<situation> situations = {
        // A controller that uses the device's port as its own.
        {"both_ends_on_4040", "",
         {{"request", udp_packet(4040, 4040, abc), abc_request},
          {"status reply", udp_packet(4040, 4040, expected_reply()), good_reply},
          {"256-byte request", udp_packet(4040, 4040, make_datagram("ABC", 2, 256)),
           "request|ABC|2|256||ECUDP|Request ABC 2|"},
          {"255-byte request that begins with EC", udp_packet(4040, 4040, make_datagram("ECX", 3, 255)),
           "request|ECX|3|255||ECUDP|Request ECX 3|"},
          {"reply that differs", udp_packet(4040, 4040, with(expected_reply(), 34, {0x03})),
           "reply|||256|0|ECUDP|Reply (256 bytes), not the status record: offset 34 differs, expected 0x02|"
           "Reply is not the status record: offset 34 differs, expected 0x02"},
          {"empty request", udp_packet(4040, 4040, {}), empty_request}}},
        // Devices on other ports, given to the dissector with Decode As.
        {"decode_as", "-d udp.port==5000,ecudp -d udp.port==3000,ecudp",
         {{"request", udp_packet(50000, 5000, abc), abc_request},
          {"status reply", udp_packet(5000, 50000, expected_reply()), good_reply},
          {"empty request", udp_packet(50000, 5000, {}), empty_request},
          {"empty reply", udp_packet(5000, 50000, {}), empty_reply},
          {"request to the preference's port", udp_packet(50000, 4040, abc), abc_request},
          // A controller on the preference's port: UDP matches the port
          // given with Decode As first, the device's.
          {"request from 4040", udp_packet(4040, 5000, abc), abc_request},
          {"reply to 4040", udp_packet(5000, 4040, expected_reply()), good_reply},
          {"empty request from 4040", udp_packet(4040, 5000, {}), empty_request},
          {"empty reply to 4040", udp_packet(5000, 4040, {}), empty_reply},
          // Between two ports given with Decode As, UDP matches the lower.
          {"request from 5000 to 3000", udp_packet(5000, 3000, abc), abc_request},
          {"reply from 3000 to 5000", udp_packet(3000, 5000, expected_reply()), good_reply},
          {"empty request from 5000 to 3000", udp_packet(5000, 3000, {}), empty_request},
          {"empty reply from 3000 to 5000", udp_packet(3000, 5000, {}), empty_reply}}},
        // The device's port in the preference.
        {"preference_4041", "-o ecudp.port:4041",
         {{"request", udp_packet(50000, 4041, abc), abc_request},
          {"status reply", udp_packet(4041, 50000, expected_reply()), good_reply},
          {"empty request", udp_packet(50000, 4041, {}), empty_request},
          {"empty reply", udp_packet(4041, 50000, {}), empty_reply},
          {"request to 4040", udp_packet(50000, 4040, abc), "|||||UDP|50000 → 4040 Len=97|"},
          {"empty request to 4040", udp_packet(50000, 4040, {}), "|||||UDP|50000 → 4040 Len=0|"}}},
        // Heuristics tried first: the heuristic takes the datagrams of
        // the device's port before the controller's port's dissector does.
        {"heuristics_first", "-o udp.try_heuristic_first:TRUE -d udp.port==5000,ecudp",
         {// From qotd's port, 17, which is also what IP matched to UDP.
          {"request from 17", udp_packet(17, 4040, abc), abc_request},
          {"reply to 17", udp_packet(4040, 17, expected_reply()), good_reply},
          {"empty request from 17", udp_packet(17, 4040, {}), empty_request},
          {"empty reply to 17", udp_packet(4040, 17, {}), empty_reply},
          {"request from syslog's port to a port given with Decode As", udp_packet(514, 5000, abc), abc_request},
          {"reply from that port", udp_packet(5000, 514, expected_reply()), good_reply}}},
        {"heuristics_first_preference_4041", "-o udp.try_heuristic_first:TRUE -o ecudp.port:4041",
         {{"request from syslog's port", udp_packet(514, 4041, abc), abc_request},
          {"status reply", udp_packet(4041, 514, expected_reply()), good_reply},
          {"request to 4040", udp_packet(50000, 4040, abc), "|||||UDP|50000 → 4040 Len=97|"}}},
    };
    for (const auto& s : situations)
        check_situation(s);
}

TEST(Dissector, LeavesICMPErrorsAndADisabledProtocolAlone)
{
    REQUIRE_TSHARK();
    const std::string unreachable = "|ICMP|Destination unreachable (Port unreachable)|";
    const std::string unreachable6 = "|ICMPv6|Destination Unreachable (Port unreachable)|";
    const std::vector<seen_frame> disabled = {
        {"request", udp_packet(50000, 4040, abc), "|||||UDP|50000 → 4040 Len=97|"},
        {"status reply", udp_packet(4040, 50000, expected_reply()), "|||||UDP|4040 → 50000 Len=256|"},
        {"empty request", udp_packet(50000, 4040, {}), "|||||UDP|50000 → 4040 Len=0|"},
        {"empty reply", udp_packet(4040, 50000, {}), "|||||UDP|4040 → 50000 Len=0|"}};
    const std::vector<situation> situations = {
        // What the kernel answers when nothing listens: the error quotes the
        // datagram, whose fields show inside it; the frame stays ICMP.
        {"icmp_errors", "",
         {{"empty request", udp_packet(50000, 4040, {}), empty_request},
          {"error quoting it", port_unreachable(udp_packet(50000, 4040, {})), "||||" + unreachable},
          {"error quoting a request", port_unreachable(udp_packet(50000, 4040, abc)),
           "request|ABC|1|97|" + unreachable},
          {"error quoting a reply", port_unreachable(udp_packet(4040, 50000, expected_reply())),
           "reply|||256|1" + unreachable},
          {"empty request over IPv6", udp_packet(50000, 4040, {}, true), empty_request},
          {"error quoting it", port_unreachable(udp_packet(50000, 4040, {}, true)), "||||" + unreachable6}}},
        // Disabled, nothing of it runs, the empty datagrams' part and the
        // heuristic included.
        {"disabled", "--disable-protocol ecudp", disabled},
        {"disabled_heuristics_first", "--disable-protocol ecudp -o udp.try_heuristic_first:TRUE", disabled},
    };
    for (const auto& s : situations)
        check_situation(s);
}

// tshark -z expert's lines for the protocol, each after the name of its
// severity, and the severities' headings ("Warns (3)"), sorted: the order
// within a severity is tshark's to choose.
std::vector<std::string> expert_summary(const std::string& text)
{
    std::vector<std::string> lines;
    std::string heading;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
        std::string line = text.substr(start, end - start);
        std::size_t at = line.find(" ECUDP  ");
        if (!line.empty() && line.back() == ')' && line.find(" (") != std::string::npos && line[0] != ' ') {
            heading = line.substr(0, line.find(" ("));
            lines.push_back(line);
        } else if (at != std::string::npos) {
            lines.push_back(heading + ": " + line.substr(at + 8));
        }
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

TEST(Dissector, ReportsWhatIsWrongAsExpertInfo)
{
    REQUIRE_TSHARK();
    bytes longer = expected_reply();
    longer.push_back(0);
    // Of a reply cut by the snap length, what was not captured is unknown:
    // no warning while the bytes that were match.
    const std::vector<bytes> packets = {
        udp_packet(50000, 4040, abc),
        udp_packet(4040, 50000, expected_reply()),
        udp_packet(50000, 4040, make_datagram("Cut", 0x01020304, 95)),
        udp_packet(50000, 4040, {}),
        udp_packet(4040, 50000, with(expected_reply(), 34, {0x03})),
        udp_packet(4040, 50000, longer),
        cut_udp_packet(4040, 50000, first(expected_reply(), 100), 256),
        cut_udp_packet(4040, 50000, first(expected_reply(), 100), 300),
    };
    std::string file = "/tmp/dissector_expert_" + std::to_string(getpid()) + ".pcap";
    ASSERT_TRUE(write_capture(file, packets));
    auto summary = expert_summary(output_of("tshark -n -q -z expert -X lua_script:" DISSECTOR_PATH " -r " + file));
    EXPECT_EQ(summary, (std::vector<std::string>{
                           "Notes (2)",
                           "Notes: Short request (0 bytes): fields past the end read as 0",
                           "Notes: Short request (95 bytes): fields past the end read as 0",
                           "Warns (3)",
                           "Warns: Reply is not the status record: longer than 256 bytes",
                           "Warns: Reply is not the status record: not 256 bytes",
                           "Warns: Reply is not the status record: offset 34 differs, expected 0x02",
                       }));
    // The same in the _ws.expert fields, frame by frame.
    EXPECT_EQ(dissected(file, "", DISSECTOR_PATH, {"_ws.expert.severity", "_ws.expert.message"}),
              (std::vector<std::string>{"|", "|", "4194304|Short request (95 bytes): fields past the end read as 0",
                                        "4194304|Short request (0 bytes): fields past the end read as 0",
                                        "6291456|Reply is not the status record: offset 34 differs, expected 0x02",
                                        "6291456|Reply is not the status record: longer than 256 bytes", "|",
                                        "6291456|Reply is not the status record: not 256 bytes"}));
    // And by the filter names of each.
    EXPECT_EQ(dissected(file, "-Y ecudp.not_status_record", DISSECTOR_PATH, {"frame.number"}),
              (std::vector<std::string>{"5", "6", "8"}));
    EXPECT_EQ(dissected(file, "-Y ecudp.short_request", DISSECTOR_PATH, {"frame.number"}),
              (std::vector<std::string>{"3", "4"}));
    unlink(file.c_str());
}

// The personal plugins folder under a home of the test's own, for tshark.
class plugin_home {
public:
    plugin_home() : dir_("/tmp/dissector_home_" + std::to_string(getpid()))
    {
        if (const char* home = std::getenv("HOME"))
            saved_ = home;
        setenv("HOME", dir_.c_str(), 1);
    }
    ~plugin_home()
    {
        if (saved_)
            setenv("HOME", saved_->c_str(), 1);
        else
            unsetenv("HOME");
        std::system(("rm -rf " + dir_).c_str());
    }
    std::string plugins() const { return dir_ + "/.local/lib/wireshark/plugins"; }

private:
    std::string dir_;
    std::optional<std::string> saved_;
};

std::string file_text(const std::string& path)
{
    std::ifstream f(path);
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

TEST(Dissector, TheCopyLoadedLastDissects)
{
    REQUIRE_TSHARK();
    // The installed copy in the personal plugins folder, which tshark loads
    // by itself, and an edited copy given with -X.
    plugin_home home;
    ASSERT_EQ(std::system(("mkdir -p " + home.plugins()).c_str()), 0);
    std::string text = file_text(DISSECTOR_PATH);
    ASSERT_TRUE(write_file((home.plugins() + "/ecudp.lua").c_str(), text));
    std::string good = "Status reply (256 bytes, as expected)";
    std::size_t at = text.find(good);
    ASSERT_NE(at, std::string::npos);
    std::string edited = "/tmp/dissector_edited_" + std::to_string(getpid()) + ".lua";
    ASSERT_TRUE(write_file(edited.c_str(), text.replace(at, good.size(), "Status reply, edited copy")));

    std::string file = "/tmp/dissector_twice_" + std::to_string(getpid()) + ".pcap";
    ASSERT_TRUE(write_capture(file, {udp_packet(50000, 4040, abc), udp_packet(4040, 50000, expected_reply()),
                                     udp_packet(50000, 4040, {})}));
    const std::vector<const char*> shown = {"ecudp.kind", "ecudp.tag", "_ws.col.Info"};
    // Every value of the fields: an empty datagram dissected once.
    EXPECT_EQ(dissected(file, "", "", shown, "a"),
              (std::vector<std::string>{"request|ABC|Request ABC 1", "reply||" + good,
                                        "request|^@^@^@|Request ^@^@^@ 0 (short: 0 bytes)"}))
        << "the installed copy alone";
    EXPECT_EQ(dissected(file, "", edited, shown, "a"),
              (std::vector<std::string>{"request|ABC|Request ABC 1", "reply||Status reply, edited copy",
                                        "request|^@^@^@|Request ^@^@^@ 0 (short: 0 bytes)"}))
        << "the edited copy, loaded last";
    std::string errors = output_of("(tshark -n -X lua_script:" + edited + " -r " + file + " 2>&1 >/dev/null)");
    EXPECT_EQ(errors.find("Lua"), std::string::npos) << errors;
    unlink(edited.c_str());
    unlink(file.c_str());
}

} // namespace
