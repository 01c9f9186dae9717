// The command line. Options take their value as the next argument or after
// '=' (--size=3); the short forms take it as the next argument or joined
// (-c 2, -c2), and flags may share one argument with them (-qc2), as getopt
// has it. An argument that begins with '-' and a digit is a negative NUMBER.
#include "options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

#ifndef ECU_VERSION
#define ECU_VERSION "unknown"
#endif

namespace {

const char usage_text[] =
    "Usage: External_Control_UDP_client [OPTION]... [--] TAG NUMBER\n"
    "  or:  External_Control_UDP_client -c N | -i SEC | -w SEC [OPTION]... [--] TAG [NUMBER]\n"
    "Sends one request to an external-control responder and shows its reply;\n"
    "with -c, -i or -w, sends one every interval, like ping.\n"
    "\n"
    "  TAG                 up to 3 bytes at offset 0 (fewer are followed by NUL)\n"
    "  NUMBER              the number at offset 93, big-endian: 0 to 4294967295 or\n"
    "                      -2147483648 to -1, in decimal or 0x hexadecimal; with\n"
    "                      -c, -i or -w each request's sequence number (1, 2, ...)\n"
    "                      when not given\n"
    "  -s, --size N        request size in bytes, 0 to 65507 (default 97); bytes\n"
    "                      past 97 are 0, and a shorter request is cut\n"
    "      --host HOST     host name or IPv4 address to send to (default 127.0.0.1)\n"
    "      --port PORT     UDP port to send to (default 4040)\n"
    "  -W, --timeout SEC   how long to wait for each reply (default 2)\n"
    "  -c, --count N       send N requests, one every interval (0: until Ctrl+C)\n"
    "  -i, --interval SEC  time between requests, at least 0.01 (default 1)\n"
    "  -w, --deadline SEC  end the run after SEC seconds, with the summary\n"
    "  -q, --quiet         show only the first line and the summary (one\n"
    "                      request: only the verdict)\n"
    "  --                  ends the options, for a TAG that begins with '-'\n"
    "  -h, --help          show this text\n"
    "      --version       show the version\n"
    "\n"
    "Exit status: 0 every request got the expected 256-byte status record,\n"
    "1 a reply was lost, came late or differs, 2 no reply at all (nothing in\n"
    "time, or no service at HOST:PORT), a usage error or a socket error.\n";

// The options that take a value, by long name and short letter.
struct valued_option {
    std::string_view name;
    char letter;   // 0: none
};

const valued_option valued_options[] = {
    {"--size", 's'},     {"--host", 0},        {"--port", 0},        {"--timeout", 'W'},
    {"--count", 'c'},    {"--interval", 'i'},  {"--deadline", 'w'},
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

// Sets the option of that long name from its value. Returns -1 to go on, or
// the exit status of a usage error.
int take_value(std::string_view name, const char* value, settings& s)
{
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
    } else if (name == "--deadline") {
        if (!parse_seconds(value, 0, 1000000, &seconds) || seconds == 0)
            return usage_error("deadline must be more than 0 and at most 1000000 seconds", value);
        s.deadline_s = seconds;
        s.repeat = true;
    } else {
        if (!parse_seconds(value, 0, 3600, &seconds) || seconds == 0)
            return usage_error("time-out must be more than 0 and at most 3600 seconds", value);
        s.timeout_ms = seconds * 1000 < 1 ? 1 : static_cast<int>(seconds * 1000);
    }
    return -1;
}

int show_help()
{
    std::fputs(usage_text, stdout);
    return exit_expected;
}

// --name VALUE, --name=VALUE or a flag. i moves past a value taken from the
// next argument. Returns -1 to go on, or the exit status.
int take_long_option(int argc, char** argv, int& i, settings& s)
{
    std::string_view arg = argv[i];
    std::string_view name = arg;
    const char* value = nullptr;
    if (auto eq = arg.find('='); eq != std::string_view::npos) {
        name = arg.substr(0, eq);
        value = argv[i] + eq + 1;
    }
    if (!value && arg == "--help")
        return show_help();
    if (!value && arg == "--version") {
        std::puts("External_Control_UDP_client " ECU_VERSION);
        return exit_expected;
    }
    if (!value && arg == "--quiet") {
        s.quiet = true;
        return -1;
    }
    for (const valued_option& o : valued_options) {
        if (name != o.name)
            continue;
        if (!value) {
            if (i + 1 >= argc)
                return usage_error("missing value for", argv[i]);
            value = argv[++i];
        }
        return take_value(name, value, s);
    }
    return usage_error("unknown option", argv[i]);
}

// -q, -h, and -X VALUE or -XVALUE for a short form X, several in one
// argument as long as only the last takes a value. i moves past a value
// taken from the next argument. Returns -1 to go on, or the exit status.
int take_short_options(int argc, char** argv, int& i, settings& s)
{
    const char* arg = argv[i];
    for (int j = 1; arg[j] != '\0'; ++j) {
        char letter = arg[j];
        if (letter == 'h')
            return show_help();
        if (letter == 'q') {
            s.quiet = true;
            continue;
        }
        const char option[3] = {'-', letter, '\0'};
        for (const valued_option& o : valued_options) {
            if (o.letter != letter)
                continue;
            const char* value = arg + j + 1;
            if (*value == '\0') {
                if (i + 1 >= argc)
                    return usage_error("missing value for", option);
                value = argv[++i];
            }
            return take_value(o.name, value, s);
        }
        return usage_error("unknown option", option);
    }
    return -1;
}

} // namespace

int parse_arguments(int argc, char** argv, settings& s)
{
    const char* positional[2] = {};
    int count = 0;
    bool options_done = false;
    for (int i = 1; i < argc; ++i) {
        std::string_view arg = argv[i];
        if (!options_done && arg == "--") {
            options_done = true;
            continue;
        }
        if (!options_done && arg.size() > 2 && arg.starts_with("--")) {
            if (int status = take_long_option(argc, argv, i, s); status >= 0)
                return status;
            continue;
        }
        if (!options_done && arg.size() > 1 && arg[0] == '-' && !(arg[1] >= '0' && arg[1] <= '9')) {
            if (int status = take_short_options(argc, argv, i, s); status >= 0)
                return status;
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
