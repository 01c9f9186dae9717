// External_Control_UDP_client: sends one request to a responder (or the
// device itself) and shows the reply as a hex dump, saying whether it is the
// 256-byte status record; or, with --count or --interval, sends a request
// every interval and reports each reply the way ping does, with a summary at
// the end. For trying the service by hand and in scripts.
//
// The request is laid out as the protocol has it: the tag at offset 0, the
// number big-endian at offset 93, every other byte 0, cut or padded to the
// size asked for. Exit status: 0 every request got the status record, 1 a
// reply was lost, late or differs, 2 no reply at all, a usage error or a
// socket error.
#include "socket_service.h"
#include "status_record.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#ifndef _WIN32
#include <netdb.h>   // getaddrinfo: in ws2tcpip.h on Windows
#endif

#ifndef ECU_VERSION
#define ECU_VERSION "unknown"
#endif

namespace {

constexpr int exit_expected = 0;
constexpr int exit_differs = 1;
constexpr int exit_trouble = 2;

constexpr int max_datagram = 65507;   // the most a UDP datagram over IPv4 holds
constexpr int number_offset = 93;
constexpr int default_size = 97;      // just reaches the end of the number
constexpr int reply_size = 256;

const char usage_text[] =
    "Usage: External_Control_UDP_client [OPTION]... [--] TAG NUMBER\n"
    "  or:  External_Control_UDP_client --count N | --interval SEC [OPTION]... [--] TAG [NUMBER]\n"
    "Sends one request to an external-control responder and shows its reply;\n"
    "with --count or --interval, sends one every interval, like ping.\n"
    "\n"
    "  TAG             up to 3 bytes at offset 0 (fewer are followed by NUL)\n"
    "  NUMBER          the number at offset 93, big-endian: 0 to 4294967295 or\n"
    "                  -2147483648 to -1, in decimal or 0x hexadecimal; with\n"
    "                  --count or --interval each request's sequence number\n"
    "                  (1, 2, ...) when not given\n"
    "  --size N        request size in bytes, 0 to 65507 (default 97); bytes past\n"
    "                  97 are 0, and a shorter request is cut\n"
    "  --host HOST     host name or IPv4 address to send to (default 127.0.0.1)\n"
    "  --port PORT     UDP port to send to (default 4040)\n"
    "  --timeout SEC   how long to wait for each reply (default 2)\n"
    "  --count N       send N requests, one every interval (0: until Ctrl+C)\n"
    "  --interval SEC  time between requests, at least 0.01 (default 1)\n"
    "  --              ends the options, for a TAG that begins with '-'\n"
    "  -h, --help      show this text\n"
    "  --version       show the version\n"
    "\n"
    "Exit status: 0 every request got the expected 256-byte status record,\n"
    "1 a reply was lost, came late or differs, 2 no reply at all (nothing in\n"
    "time, or no service at HOST:PORT), a usage error or a socket error.\n";

// Fixed buffers: the request as built and the reply as received.
unsigned char request[max_datagram];
unsigned char reply[65536];

struct settings {
    const char* tag = nullptr;
    std::uint32_t number = 0;
    bool number_given = false;
    int size = default_size;
    const char* host = "127.0.0.1";
    sockaddr_in to{};
    std::uint16_t port = 4040;
    int timeout_ms = 2000;
    bool repeat = false;          // --count or --interval: the ping mode
    long long count = 0;          // requests to send; 0 until Ctrl+C
    double interval_s = 1.0;
};

// Set by Ctrl+C (SIGINT) in the ping mode; the loop then ends with its summary.
volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int)
{
    interrupted = 1;
}

int usage_error(const char* what, const char* value)
{
    std::fprintf(stderr, "External_Control_UDP_client: %s%s%s\n", what, value ? ": " : "",
                 value ? value : "");
    std::fputs("Try 'External_Control_UDP_client --help'.\n", stderr);
    return exit_trouble;
}

// A whole decimal (or 0x hexadecimal) number within [low, high].
bool parse_integer(const char* text, long long low, long long high, long long* value)
{
    if (*text == '\0' || std::strchr(" \t\n+", *text))
        return false;
    const char* digits = text;
    bool negative = *digits == '-';
    if (negative)
        ++digits;
    int base = 10;
    if (digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        base = 16;
        digits += 2;
    }
    if (*digits == '\0' || !std::strchr("0123456789abcdefABCDEF", *digits))
        return false;
    char* end = nullptr;
    errno = 0;
    long long v = std::strtoll(digits, &end, base);
    if (errno != 0 || *end != '\0')
        return false;
    if (negative)
        v = -v;
    if (v < low || v > high)
        return false;
    *value = v;
    return true;
}

// Seconds as a decimal number within [low, high].
bool parse_seconds(const char* text, double low, double high, double* value)
{
    char* end = nullptr;
    double seconds = std::strtod(text, &end);
    if (end == text || *end != '\0' || !(seconds >= low && seconds <= high))
        return false;
    *value = seconds;
    return true;
}

// Reads the command line into s. Returns -1 to go on, or the exit status.
int parse_arguments(int argc, char** argv, settings& s)
{
    const char* positional[2] = {};
    int count = 0;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!options_done && (arg == "--help" || arg == "-h")) {
            std::fputs(usage_text, stdout);
            return exit_expected;
        }
        if (!options_done && arg == "--version") {
            std::puts("External_Control_UDP_client " ECU_VERSION);
            return exit_expected;
        }
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && arg.size() > 1 && arg[0] == '-' &&
            !(arg[1] >= '0' && arg[1] <= '9')) {
            // --name VALUE or --name=VALUE
            std::string_view name = arg;
            const char* value = nullptr;
            if (auto eq = arg.find('='); eq != std::string_view::npos) {
                name = arg.substr(0, eq);
                value = argv[i] + eq + 1;
            }
            if (name != "--size" && name != "--host" && name != "--port" && name != "--timeout" &&
                name != "--count" && name != "--interval")
                return usage_error("unknown option", argv[i]);
            if (!value) {
                if (i + 1 >= argc)
                    return usage_error("missing value for", argv[i]);
                value = argv[++i];
            }
            long long v = 0;
            double seconds = 0;
            if (name == "--size") {
                if (!parse_integer(value, 0, max_datagram, &v))
                    return usage_error("size must be 0 to 65507", value);
                s.size = static_cast<int>(v);
            } else if (name == "--host") {
                if (*value == '\0')
                    return usage_error("no host given", nullptr);
                s.host = value;   // looked up once the socket service has started
            } else if (name == "--port") {
                if (!parse_integer(value, 1, 65535, &v))
                    return usage_error("port must be 1 to 65535", value);
                s.port = static_cast<std::uint16_t>(v);
            } else if (name == "--count") {
                if (!parse_integer(value, 0, 1LL << 32, &v))
                    return usage_error("count must be 0 to 4294967296", value);
                s.count = v;
                s.repeat = true;
            } else if (name == "--interval") {
                if (!parse_seconds(value, 0.01, 3600, &seconds))
                    return usage_error("interval must be 0.01 to 3600 seconds", value);
                s.interval_s = seconds;
                s.repeat = true;
            } else {
                if (!parse_seconds(value, 0, 3600, &seconds) || seconds == 0)
                    return usage_error("time-out must be more than 0 and at most 3600 seconds", value);
                s.timeout_ms = seconds * 1000 < 1 ? 1 : static_cast<int>(seconds * 1000);
            }
            continue;
        }
        if (count == 2)
            return usage_error("too many arguments, from", argv[i]);
        positional[count++] = argv[i];
    }
    if (count == 0)
        return usage_error(s.repeat ? "TAG is missing" : "TAG and NUMBER are missing", nullptr);
    if (count == 1 && !s.repeat)
        return usage_error("NUMBER is missing", nullptr);
    s.tag = positional[0];
    if (std::strlen(s.tag) > 3)
        return usage_error("TAG is at most 3 bytes", s.tag);
    if (count == 2) {
        long long v = 0;
        if (!parse_integer(positional[1], -2147483648LL, 4294967295LL, &v))
            return usage_error("NUMBER must be -2147483648 to 4294967295", positional[1]);
        s.number = static_cast<std::uint32_t>(v);
        s.number_given = true;
    }
    return -1;
}

// Finds the IPv4 address of s.host. Returns -1 to go on, or the exit status.
int look_up_host(settings& s)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int r = getaddrinfo(s.host, nullptr, &hints, &found);
    if (r != 0 || !found) {
        std::fprintf(stderr, "External_Control_UDP_client: cannot find host %s: %s\n", s.host,
                     gai_strerror(r));
        return exit_trouble;
    }
    std::memcpy(&s.to, found->ai_addr, sizeof s.to);
    freeaddrinfo(found);
    s.to.sin_port = htons(s.port);
    return -1;
}

// The request as the protocol lays it out, cut to the size asked for when sent.
void build_request(const char* tag, std::uint32_t number)
{
    std::memset(request, 0, sizeof request);
    std::memcpy(request, tag, std::strlen(tag));
    request[number_offset] = static_cast<unsigned char>(number >> 24);
    request[number_offset + 1] = static_cast<unsigned char>(number >> 16);
    request[number_offset + 2] = static_cast<unsigned char>(number >> 8);
    request[number_offset + 3] = static_cast<unsigned char>(number);
}

// Rows of 16 bytes as xxd shows them: offset, eight groups of two bytes in
// hexadecimal, then the printable characters ('.' for the others).
void print_hex_dump(const unsigned char* data, int size)
{
    for (int row = 0; row < size; row += 16) {
        std::printf("%08x: ", row);
        for (int i = 0; i < 16; ++i) {
            if (row + i < size)
                std::printf("%02x", data[row + i]);
            else
                std::fputs("  ", stdout);
            if (i % 2 == 1)
                std::fputc(' ', stdout);
        }
        std::fputc(' ', stdout);
        for (int i = 0; i < 16 && row + i < size; ++i) {
            unsigned char c = data[row + i];
            std::fputc(c >= 0x20 && c < 0x7f ? c : '.', stdout);
        }
        std::fputc('\n', stdout);
    }
}

// Empty when the reply is the status record; else where it differs, e.g.
// "byte 0x22 is 03, not 02".
const char* difference(int size)
{
    static char text[64];
    if (size != reply_size) {
        std::snprintf(text, sizeof text, "the reply has %d bytes", size);
        return text;
    }
    for (int i = 0; i < reply_size; ++i) {
        unsigned char expected = i < static_cast<int>(sizeof status_reply_head) ? status_reply_head[i] : 0;
        if (reply[i] != expected) {
            std::snprintf(text, sizeof text, "byte 0x%02x is %02x, not %02x", i, reply[i], expected);
            return text;
        }
    }
    return "";
}

int socket_failure(const char* what)
{
    std::fprintf(stderr, "External_Control_UDP_client: %s failed with error %d\n", what,
                 WSAGetLastError());
    return exit_trouble;
}

// The error a connected UDP socket reports once an ICMP "port unreachable"
// came back for a request: nothing listens at the port.
bool no_service(int error)
{
#ifdef _WIN32
    return error == WSAECONNRESET || error == WSAECONNREFUSED;
#else
    return error == ECONNREFUSED;
#endif
}

void print_no_service(const settings& s)
{
    std::fprintf(stderr, "External_Control_UDP_client: no service at %s:%u\n", s.host,
                 static_cast<unsigned>(s.port));
}

// Sends the request built, cut to s.size bytes, on the connected socket.
int send_request(const settings& s, SOCKET sock)
{
    return sendto_wait(sock, reinterpret_cast<const char*>(request), s.size,
                       reinterpret_cast<const sockaddr*>(&s.to), sizeof s.to);
}

using clock_type = std::chrono::steady_clock;

int ms_until(clock_type::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
}

// ---- one request ----------------------------------------------------------------

// Sends the request and waits for its reply. The socket is connected to the
// responder's address and port, so the system passes on only datagrams from
// there, and reports an ICMP "port unreachable" as an error of the receive.
int exchange(const settings& s, SOCKET sock)
{
    build_request(s.tag, s.number);
    if (send_request(s, sock) == SOCKET_ERROR)
        return socket_failure("sendto");
    std::printf("Sent %d bytes to %s:%u: tag \"%s\", number %ld.\n", s.size, s.host,
                static_cast<unsigned>(s.port), s.tag,
                static_cast<long>(static_cast<std::int32_t>(s.number)));
    std::fflush(stdout);

    auto deadline = clock_type::now() + std::chrono::milliseconds(s.timeout_ms);
    sockaddr_in from{};
    socklen_t from_len = sizeof from;
    int got = recvfrom_wait(sock, reinterpret_cast<char*>(reply), sizeof reply,
                            reinterpret_cast<sockaddr*>(&from), &from_len, ms_until(deadline));
    if (got == SOCKET_ERROR) {
        int error = WSAGetLastError();
        if (no_service(error)) {
            print_no_service(s);
            return exit_trouble;
        }
        if (error != SOCKET_WOULD_BLOCK)
            return socket_failure("recvfrom");
        std::fprintf(stderr, "External_Control_UDP_client: no reply from %s:%u within %g s\n",
                     s.host, static_cast<unsigned>(s.port), s.timeout_ms / 1000.0);
        return exit_trouble;
    }
    char source[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
    std::printf("Reply of %d bytes from %s:%u:\n", got, source,
                static_cast<unsigned>(ntohs(from.sin_port)));
    print_hex_dump(reply, got);
    const char* differs = difference(got);
    if (*differs) {
        std::printf("Not the expected 256-byte status record: %s.\n", differs);
        return exit_differs;
    }
    std::puts("The expected 256-byte status record.");
    return exit_expected;
}

// ---- a request every interval -----------------------------------------------------
//
// A reply carries no sequence number, and the responder answers in the order
// it receives: so a reply is taken as the answer to the oldest request still
// waiting. A request waits until its time-out; a reply that comes when none
// is waiting but one has timed out unanswered is that one's late reply; one
// that comes when nothing is owed at all (a duplicate) is stray.

// Send times of the requests not yet settled, by sequence number modulo the
// ring's size. A request that would be pushed out of the ring is given up
// (it has waited 65536 intervals: only a time-out that long keeps it).
constexpr long long ring_size = 65536;
clock_type::time_point sent_at[ring_size];

struct ping_state {
    long long sent = 0;        // requests 1 to sent have gone
    long long settled = 0;     // requests 1 to settled are answered, late or given up
    long long expired = 0;     // requests 1 to expired wait no more: answered, timed out, refused
    long long received = 0;    // replies in time
    long long differed = 0;    // replies, in time or late, that are not the status record
    long long late = 0;
    long long stray = 0;
    double rtt_sum = 0, rtt_sum2 = 0, rtt_min = 0, rtt_max = 0;   // milliseconds
};

clock_type::time_point deadline_of(const settings& s, long long seq)
{
    return sent_at[seq % ring_size] + std::chrono::milliseconds(s.timeout_ms);
}

// "256 bytes from 127.0.0.1:4040: " and the rest of a reply's line.
void print_reply_head(const settings& s, int got)
{
    char source[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &s.to.sin_addr, source, sizeof source);
    std::printf("%d bytes from %s:%u: ", got, source, static_cast<unsigned>(s.port));
}

// Gives up on every request whose time-out has passed.
void expire_requests(const settings& s, ping_state& p)
{
    auto now = clock_type::now();
    while (p.expired < p.sent &&
           (deadline_of(s, p.expired + 1) <= now || p.sent - p.expired >= ring_size)) {
        ++p.expired;
        if (p.expired > p.settled)
            std::printf("seq=%lld: no reply within %g s\n", p.expired, s.timeout_ms / 1000.0);
    }
}

void take_reply(const settings& s, ping_state& p, int got)
{
    auto now = clock_type::now();
    const char* differs = difference(got);
    print_reply_head(s, got);
    if (p.settled == p.expired && p.expired == p.sent) {
        ++p.stray;
        std::puts("stray (no request is owed a reply)");
        return;
    }
    long long seq = 0;
    if (p.expired < p.sent) {
        // The oldest request still waiting; those before it are lost.
        seq = p.settled = p.expired = p.expired + 1;
        double rtt = std::chrono::duration<double, std::milli>(now - sent_at[seq % ring_size]).count();
        if (p.received == 0 || rtt < p.rtt_min)
            p.rtt_min = rtt;
        if (p.received == 0 || rtt > p.rtt_max)
            p.rtt_max = rtt;
        ++p.received;
        p.rtt_sum += rtt;
        p.rtt_sum2 += rtt * rtt;
        std::printf("seq=%lld time=%.3f ms", seq, rtt);
    } else {
        // None waiting: the late reply of the oldest request that timed out.
        seq = ++p.settled;
        ++p.late;
        double rtt = std::chrono::duration<double, std::milli>(now - sent_at[seq % ring_size]).count();
        std::printf("seq=%lld time=%.3f ms (late: after its time-out)", seq, rtt);
    }
    if (*differs) {
        ++p.differed;
        std::printf(" (not the status record: %s)", differs);
    }
    std::fputc('\n', stdout);
}

// A "port unreachable" came back: the oldest request waiting found no service.
void take_refusal(const settings& s, ping_state& p)
{
    if (p.expired == p.sent)
        return;   // owed to a request already given up
    long long seq = ++p.expired;
    p.settled = seq;
    std::printf("seq=%lld: no service at %s:%u\n", seq, s.host, static_cast<unsigned>(s.port));
}

int print_summary(const settings& s, const ping_state& p)
{
    long long lost = p.sent - p.received - p.late;
    std::printf("\n--- %s:%u ---\n", s.host, static_cast<unsigned>(s.port));
    std::printf("%lld sent, %lld received, %g%% lost", p.sent, p.received,
                p.sent ? 100.0 * static_cast<double>(lost) / static_cast<double>(p.sent) : 0.0);
    if (p.differed)
        std::printf(", %lld not the status record", p.differed);
    if (p.late)
        std::printf(", %lld late", p.late);
    if (p.stray)
        std::printf(", %lld stray", p.stray);
    std::fputc('\n', stdout);
    if (p.received > 0) {
        double n = static_cast<double>(p.received);
        double avg = p.rtt_sum / n;
        double variance = p.rtt_sum2 / n - avg * avg;
        std::printf("rtt min/avg/max/mdev = %.3f/%.3f/%.3f/%.3f ms\n", p.rtt_min, avg, p.rtt_max,
                    std::sqrt(variance > 0 ? variance : 0));
    }
    if (p.received == 0 && p.late == 0)
        return exit_trouble;
    if (p.received == p.sent && p.differed == 0)
        return exit_expected;
    return exit_differs;
}

int ping(const settings& s, SOCKET sock)
{
    std::signal(SIGINT, on_interrupt);
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &s.to.sin_addr, address, sizeof address);
    std::printf("Sending %d-byte requests to %s", s.size, s.host);
    if (std::strcmp(address, s.host) != 0)
        std::printf(" (%s)", address);
    std::printf(":%u every %g s: tag \"%s\", number ", static_cast<unsigned>(s.port), s.interval_s, s.tag);
    if (s.number_given)
        std::printf("%ld.\n", static_cast<long>(static_cast<std::int32_t>(s.number)));
    else
        std::puts("the sequence.");
    std::fflush(stdout);

    ping_state p;
    auto interval = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s.interval_s));
    auto next_send = clock_type::now();
    int status = -1;
    while (!interrupted && status < 0) {
        bool more = s.count == 0 || p.sent < s.count;
        if (more && clock_type::now() >= next_send) {
            long long seq = p.sent + 1;
            build_request(s.tag, s.number_given ? s.number : static_cast<std::uint32_t>(seq));
            sent_at[seq % ring_size] = clock_type::now();
            int r = send_request(s, sock);
            if (r == SOCKET_ERROR && no_service(WSAGetLastError())) {
                // The error of an earlier request, reported here: this one was not sent.
                take_refusal(s, p);
                sent_at[seq % ring_size] = clock_type::now();
                r = send_request(s, sock);
            }
            if (r == SOCKET_ERROR) {
                status = socket_failure("sendto");
                break;
            }
            p.sent = seq;
            next_send += interval;
            if (next_send < clock_type::now())
                next_send = clock_type::now();   // fell behind: no burst to catch up
            more = s.count == 0 || p.sent < s.count;
        }
        expire_requests(s, p);
        if (!more && p.expired == p.sent)
            break;
        std::fflush(stdout);

        // Wait for a reply until the next send or the oldest time-out, and a
        // tenth of a second at most, so that Ctrl+C is seen where it does not
        // interrupt the wait.
        auto until = clock_type::now() + std::chrono::milliseconds(100);
        if (more && next_send < until)
            until = next_send;
        if (p.expired < p.sent && deadline_of(s, p.expired + 1) < until)
            until = deadline_of(s, p.expired + 1);
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        int got = recvfrom_wait(sock, reinterpret_cast<char*>(reply), sizeof reply,
                                reinterpret_cast<sockaddr*>(&from), &from_len, ms_until(until));
        if (got != SOCKET_ERROR) {
            expire_requests(s, p);
            take_reply(s, p, got);
        } else if (no_service(WSAGetLastError())) {
            take_refusal(s, p);
        } else if (WSAGetLastError() != SOCKET_WOULD_BLOCK) {
            status = socket_failure("recvfrom");
        }
    }
    int summary = print_summary(s, p);
    return status >= 0 ? status : summary;
}

} // namespace

int main(int argc, char** argv)
{
    settings s;
    int status = parse_arguments(argc, argv, s);
    if (status >= 0)
        return status;

    WSADATA started;
    int r = WSAStartup(0x0202, &started);
    if (r != 0) {
        std::fprintf(stderr, "External_Control_UDP_client: WSAStartup failed with error %d\n", r);
        return exit_trouble;
    }
    SOCKET sock = INVALID_SOCKET;
    status = look_up_host(s);
    if (status < 0) {
        sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
        if (sock == INVALID_SOCKET)
            status = socket_failure("socket");
        else if (connect(sock, reinterpret_cast<const sockaddr*>(&s.to), sizeof s.to) == SOCKET_ERROR)
            status = socket_failure("connect");
        else
            status = s.repeat ? ping(s, sock) : exchange(s, sock);
    }
    if (sock != INVALID_SOCKET)
        closesocket(sock);
    WSACleanup();
    std::fflush(stdout);
    return status;
}
