// The Wireshark dissector (wireshark/ecudp.lua), read by tshark on traffic
// captured with dumpcap on the loopback interface of a network namespace of
// the test's own, while the client talks to the real responder and to a
// stand-in that answers something else; and a capture written here whose
// snap length cut the datagrams short.
#include "client_run.h"
#include "harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <net/if.h>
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

// dumpcap writing the UDP datagrams on lo to a file, from the moment it says
// it is capturing until it has the number of datagrams expected. (Stopped by
// a signal instead, it may leave the last ones unread in the kernel's ring.)
class capture {
public:
    capture(std::string path, int datagrams) : path_(std::move(path))
    {
        std::string count = std::to_string(datagrams);
        int err[2];
        if (pipe2(err, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], STDERR_FILENO);
            int null = open("/dev/null", O_RDWR);
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            execlp("dumpcap", "dumpcap", "-i", "lo", "-f", "udp", "-c", count.c_str(), "-w", path_.c_str(),
                   nullptr);
            _exit(127);
        }
        close(err[1]);
        err_ = err[0];
    }
    ~capture()
    {
        stop();
        unlink(path_.c_str());
    }
    // Waits until dumpcap has the interface open.
    bool started()
    {
        auto deadline = std::chrono::steady_clock::now() + patience;
        while (messages_.find("Capturing on") == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            pollfd p{err_, POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            char buf[512];
            ssize_t n = read(err_, buf, sizeof buf);
            if (n <= 0)
                return false;
            messages_.append(buf, static_cast<std::size_t>(n));
        }
        return messages_.find("Capturing on") != std::string::npos;
    }
    // Waits for the capture to end (or stops it after patience); the file
    // then holds every datagram seen.
    void stop()
    {
        if (pid_ > 0) {
            int status;
            auto deadline = std::chrono::steady_clock::now() + patience;
            while (waitpid(pid_, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    kill(pid_, SIGINT);
                    waitpid(pid_, &status, 0);
                    break;
                }
                std::this_thread::sleep_for(20ms);
            }
            pid_ = -1;
        }
        if (err_ >= 0) {
            close(err_);
            err_ = -1;
        }
    }
    const std::string& messages() const { return messages_; }

private:
    std::string path_;
    int pid_ = -1;
    int err_ = -1;
    std::string messages_;
};

const std::vector<const char*> fields = {"ecudp.kind",   "ecudp.tag",     "ecudp.number",
                              "ecudp.number_hex", "ecudp.length", "ecudp.short",
                              "ecudp.reply_ok", "ecudp.first_difference", "ecudp.expected",
                              "_ws.col.Info"};

// tshark's reading of the capture with the dissector loaded: one line per
// datagram, the fields above separated by '|'. Booleans are 1 and 0 (later
// versions of tshark write True and False).
std::vector<std::string> dissected(const std::string& capture_file, const std::string& options = "",
                                   const std::string& lua_script = DISSECTOR_PATH,
                                   const std::vector<const char*>& fields = fields)
{
    std::string command = "tshark -n -X lua_script:" + lua_script + " " + options + " -r " + capture_file +
                          " -T fields -E separator='|' -E occurrence=f";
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
     "reply||||2||0|2|0x00|Reply (2 bytes), not the status record: offset 2 differs, expected 0x00"},
    {{bytes{}}, "reply||||0||0|0|0x45|Reply (0 bytes), not the status record: offset 0 differs, expected 0x45"},
    {{[] { auto r = expected_reply(); r.push_back(0); return r; }()},
     "reply||||257||0|256||Reply (257 bytes), not the status record: longer than 256 bytes"},
};

TEST(Dissector, ShowsTheFieldsOfEveryCapturedRequestAndReply)
{
    if (!installed("tshark") || !installed("dumpcap")) {
        if (std::getenv("CI"))
            FAIL() << "tshark and dumpcap are needed (apt-get install tshark)";
        GTEST_SKIP() << "needs tshark and dumpcap (apt-get install tshark)";
    }
    if (!own_network_namespace())
        GTEST_SKIP() << "no network namespace of its own here (needs root or user namespaces)";

    std::string file = "/tmp/dissector_test_" + std::to_string(getpid()) + ".pcapng";
    // Two datagrams for each exchange, two more on another port.
    int exchanges = static_cast<int>(responder_cases.size() + odd_replies.size()) + 1;
    capture cap(file, 2 * exchanges);
    ASSERT_TRUE(cap.started()) << cap.messages();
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

// A capture taken with a snap length shorter than the datagrams: a pcap file
// written here, each record an Ethernet frame of IPv4 and UDP between
// 127.0.0.1 ports 50000 and 4040 that holds the first bytes of a datagram of
// the given length.
struct cut_datagram {
    const char* name;
    bool request;          // to port 4040, or else from it
    std::uint32_t length;  // the datagram's
    bytes captured;        // its first bytes, all the capture has
    std::string fields;    // as dissected
};

void put16(bytes& b, unsigned v) { b.insert(b.end(), {std::uint8_t(v >> 8), std::uint8_t(v)}); }
void put32le(bytes& b, std::uint32_t v)
{
    b.insert(b.end(), {std::uint8_t(v), std::uint8_t(v >> 8), std::uint8_t(v >> 16), std::uint8_t(v >> 24)});
}

bool write_cut_capture(const std::string& path, const std::vector<cut_datagram>& datagrams)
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
    for (const auto& d : datagrams) {
        bytes frame(12, 0);       // both MAC addresses 0, as on lo
        put16(frame, 0x0800);
        put16(frame, 0x4500);
        put16(frame, 20 + 8 + d.length);
        put16(frame, 0);
        put16(frame, 0x4000);     // don't fragment
        put16(frame, 0x4011);     // TTL 64, UDP
        put16(frame, 0);          // header checksum, not checked by tshark
        frame.insert(frame.end(), {127, 0, 0, 1, 127, 0, 0, 1});
        put16(frame, d.request ? 50000 : 4040);
        put16(frame, d.request ? 4040 : 50000);
        put16(frame, 8 + d.length);
        put16(frame, 0);          // no UDP checksum
        std::uint32_t whole = static_cast<std::uint32_t>(frame.size()) + d.length;
        frame.insert(frame.end(), d.captured.begin(), d.captured.end());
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

bytes first(bytes b, std::size_t n) { b.resize(n); return b; }

TEST(Dissector, LeavesWhatACutCaptureDoesNotHoldUnknown)
{
    if (!installed("tshark")) {
        if (std::getenv("CI"))
            FAIL() << "tshark is needed (apt-get install tshark)";
        GTEST_SKIP() << "needs tshark (apt-get install tshark)";
    }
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
    ASSERT_TRUE(write_cut_capture(file, cases));
    auto lines = dissected(file, "", DISSECTOR_PATH, cut_fields);
    unlink(file.c_str());
    ASSERT_EQ(lines.size(), cases.size());
    for (std::size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i], cases[i].fields) << cases[i].name;
}

} // namespace
