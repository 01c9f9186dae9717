// External_Control_UDP_client: sends one request to a responder (or the
// device itself) and shows the reply as a hex dump, saying whether it is the
// 256-byte status record. For trying the service by hand and in scripts.
//
// The request is laid out as the protocol has it: the tag at offset 0, the
// number big-endian at offset 93, every other byte 0, cut or padded to the
// size asked for. Exit status: 0 the reply is the status record, 1 a reply
// came but differs, 2 no reply in time, a usage error or a socket error.
#include "socket_service.h"
#include "status_record.h"

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

constexpr int exit_expected = 0;
constexpr int exit_differs = 1;
constexpr int exit_trouble = 2;

constexpr int max_datagram = 65507;   // the most a UDP datagram over IPv4 holds
constexpr int number_offset = 93;
constexpr int default_size = 97;      // just reaches the end of the number
constexpr int reply_size = 256;

const char usage_text[] =
    "Usage: External_Control_UDP_client [OPTION]... TAG NUMBER\n"
    "Sends one request to an external-control responder and shows its reply.\n"
    "\n"
    "  TAG            up to 3 bytes at offset 0 (fewer are followed by NUL)\n"
    "  NUMBER         the number at offset 93, big-endian: 0 to 4294967295 or\n"
    "                 -2147483648 to -1, in decimal or 0x hexadecimal\n"
    "  --size N       request size in bytes, 0 to 65507 (default 97); bytes past\n"
    "                 97 are 0, and a shorter request is cut\n"
    "  --host ADDR    IPv4 address to send to (default 127.0.0.1)\n"
    "  --port PORT    UDP port to send to (default 4040)\n"
    "  --timeout SEC  how long to wait for the reply (default 2)\n"
    "  --help         show this text\n"
    "\n"
    "Exit status: 0 the reply is the expected 256-byte status record, 1 the\n"
    "reply differs, 2 no reply in time, a usage error or a socket error.\n";

// Fixed buffers: the request as built and the reply as received.
unsigned char request[max_datagram];
unsigned char reply[65536];

struct settings {
    const char* tag = nullptr;
    std::uint32_t number = 0;
    int size = default_size;
    const char* host = "127.0.0.1";
    in_addr address{};
    std::uint16_t port = 4040;
    int timeout_ms = 2000;
};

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

// Reads the command line into s. Returns -1 to go on, or the exit status.
int parse_arguments(int argc, char** argv, settings& s)
{
    inet_pton(AF_INET, s.host, &s.address);
    const char* positional[2] = {};
    int count = 0;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!options_done && arg == "--help") {
            std::fputs(usage_text, stdout);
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
            if (name != "--size" && name != "--host" && name != "--port" && name != "--timeout")
                return usage_error("unknown option", argv[i]);
            if (!value) {
                if (i + 1 >= argc)
                    return usage_error("missing value for", argv[i]);
                value = argv[++i];
            }
            long long v = 0;
            if (name == "--size") {
                if (!parse_integer(value, 0, max_datagram, &v))
                    return usage_error("size must be 0 to 65507", value);
                s.size = static_cast<int>(v);
            } else if (name == "--host") {
                if (inet_pton(AF_INET, value, &s.address) != 1)
                    return usage_error("not an IPv4 address", value);
                s.host = value;
            } else if (name == "--port") {
                if (!parse_integer(value, 1, 65535, &v))
                    return usage_error("port must be 1 to 65535", value);
                s.port = static_cast<std::uint16_t>(v);
            } else {
                char* end = nullptr;
                double seconds = std::strtod(value, &end);
                if (end == value || *end != '\0' || !(seconds > 0 && seconds <= 3600))
                    return usage_error("time-out must be more than 0 and at most 3600 seconds", value);
                s.timeout_ms = seconds * 1000 < 1 ? 1 : static_cast<int>(seconds * 1000);
            }
            continue;
        }
        if (count == 2)
            return usage_error("too many arguments, from", argv[i]);
        positional[count++] = argv[i];
    }
    if (count < 2)
        return usage_error(count == 0 ? "TAG and NUMBER are missing" : "NUMBER is missing", nullptr);
    s.tag = positional[0];
    if (std::strlen(s.tag) > 3)
        return usage_error("TAG is at most 3 bytes", s.tag);
    long long v = 0;
    if (!parse_integer(positional[1], -2147483648LL, 4294967295LL, &v))
        return usage_error("NUMBER must be -2147483648 to 4294967295", positional[1]);
    s.number = static_cast<std::uint32_t>(v);
    return -1;
}

// The request as the protocol lays it out, cut to size bytes.
void build_request(const settings& s)
{
    std::memset(request, 0, sizeof request);
    std::memcpy(request, s.tag, std::strlen(s.tag));
    request[number_offset] = static_cast<unsigned char>(s.number >> 24);
    request[number_offset + 1] = static_cast<unsigned char>(s.number >> 16);
    request[number_offset + 2] = static_cast<unsigned char>(s.number >> 8);
    request[number_offset + 3] = static_cast<unsigned char>(s.number);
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

// Says whether the reply is the status record, and if not, where it differs.
int judge_reply(int size)
{
    unsigned char expected[reply_size] = {};
    std::memcpy(expected, status_reply_head, sizeof status_reply_head);
    if (size != reply_size) {
        std::printf("Not the expected 256-byte status record: the reply has %d bytes.\n", size);
        return exit_differs;
    }
    for (int i = 0; i < reply_size; ++i) {
        if (reply[i] != expected[i]) {
            std::printf("Not the expected 256-byte status record: byte 0x%02x is %02x, not %02x.\n",
                        i, reply[i], expected[i]);
            return exit_differs;
        }
    }
    std::puts("The expected 256-byte status record.");
    return exit_expected;
}

int socket_failure(const char* what)
{
    std::fprintf(stderr, "External_Control_UDP_client: %s failed with error %d\n", what,
                 WSAGetLastError());
    return exit_trouble;
}

// Sends the request and waits for the reply: the first datagram that comes
// from the port the request went to. Anything from another port (a stray
// datagram, or one aimed at us on purpose) is not the reply: it is named on
// standard error and the wait goes on. The address is not checked, since a
// host with several addresses may answer from another one than the request
// went to; where it came from is shown.
int exchange(const settings& s, SOCKET sock)
{
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(s.port);
    to.sin_addr = s.address;
    build_request(s);
    if (sendto(sock, reinterpret_cast<const char*>(request), s.size, 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to) == SOCKET_ERROR)
        return socket_failure("sendto");
    std::printf("Sent %d bytes to %s:%u: tag \"%s\", number %ld.\n", s.size, s.host,
                static_cast<unsigned>(s.port), s.tag,
                static_cast<long>(static_cast<std::int32_t>(s.number)));
    std::fflush(stdout);

    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.timeout_ms);
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        int got = recvfrom_wait(sock, reinterpret_cast<char*>(reply), sizeof reply,
                                reinterpret_cast<sockaddr*>(&from), &from_len,
                                left.count() > 0 ? static_cast<int>(left.count()) : 0);
        if (got == SOCKET_ERROR)
            break;
        char source[INET_ADDRSTRLEN] = "?";
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        if (from.sin_port != to.sin_port) {
            std::fprintf(stderr,
                         "External_Control_UDP_client: ignored %d bytes from %s:%u, not port %u\n",
                         got, source, static_cast<unsigned>(ntohs(from.sin_port)),
                         static_cast<unsigned>(s.port));
            continue;
        }
        std::printf("Reply of %d bytes from %s:%u:\n", got, source,
                    static_cast<unsigned>(ntohs(from.sin_port)));
        print_hex_dump(reply, got);
        return judge_reply(got);
    }
    if (WSAGetLastError() != SOCKET_WOULD_BLOCK)
        return socket_failure("recvfrom");
    std::fprintf(stderr, "External_Control_UDP_client: no reply from %s:%u within %g s\n", s.host,
                 static_cast<unsigned>(s.port), s.timeout_ms / 1000.0);
    return exit_trouble;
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
    SOCKET sock = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (sock == INVALID_SOCKET) {
        status = socket_failure("socket");
    } else {
        ignore_port_unreachable(sock);
        status = exchange(s, sock);
        closesocket(sock);
    }
    WSACleanup();
    std::fflush(stdout);
    return status;
}
