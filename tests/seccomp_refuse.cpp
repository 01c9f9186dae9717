// A launcher for the tests: refuses chosen system calls with a chosen error
// number, as a service manager's or container runtime's seccomp filter does,
// then runs a program under that filter. prctl(PR_SET_NO_NEW_PRIVS) and a
// classic BPF filter (<linux/seccomp.h>, <linux/filter.h>) do it; the filter
// is inherited across execve and cannot be lifted.
//
//     seccomp_refuse RULE[,RULE...] PROGRAM [ARGUMENT...]
//
// RULE is CALL[/N=VALUE...]:ERRNO. CALL names a system call; each /N=VALUE
// narrows the rule to calls whose argument N (0 to 5) has that value in its
// low 32 bits (enough for a signal number, an ioctl request or a socket
// option). VALUE and ERRNO are numbers or one of the names below:
//
//     ioctl/1=TIOCGPGRP:EPERM      the terminal's foreground-group question
//     rt_sigaction/0=SIGIO:ENOSYS  SIGIO's handler alone
//     poll:EPERM,ioctl/1=FIONREAD:EPERM
//
// Exit status 125 when the rules or the filter fail, 127 when the program
// cannot be run.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

// Where this architecture's audit number is known, calls made through
// another's numbering (a 32-bit entry into a 64-bit system) are let through.
#if defined(__x86_64__)
constexpr unsigned audit_arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned audit_arch = AUDIT_ARCH_AARCH64;
#else
constexpr unsigned audit_arch = 0;
#endif

namespace {

struct name_value {
    const char* name;
    long value;
};

const name_value calls[] = {
    {"recvmmsg", SYS_recvmmsg},   {"sendmmsg", SYS_sendmmsg},       {"recvmsg", SYS_recvmsg},
    {"sendmsg", SYS_sendmsg},     {"recvfrom", SYS_recvfrom},       {"sendto", SYS_sendto},
    {"rt_sigaction", SYS_rt_sigaction}, {"rt_sigprocmask", SYS_rt_sigprocmask},
    {"ppoll", SYS_ppoll},         {"ioctl", SYS_ioctl},             {"fcntl", SYS_fcntl},
    {"setsockopt", SYS_setsockopt},
#ifdef SYS_poll
    {"poll", SYS_poll},
#else
    {"poll", SYS_ppoll},   // what poll(3) calls where there is no poll(2)
#endif
};

const name_value values[] = {
    {"TCGETS", TCGETS},       {"TCSETS", TCSETS},         {"TIOCGPGRP", TIOCGPGRP},
    {"FIONREAD", FIONREAD},   {"SIGIO", SIGIO},           {"SIGINT", SIGINT},
    {"F_SETFL", F_SETFL},     {"F_SETOWN", F_SETOWN},     {"IPPROTO_IP", IPPROTO_IP},
    {"IP_PKTINFO", IP_PKTINFO}, {"SOL_SOCKET", SOL_SOCKET}, {"SO_RCVBUF", SO_RCVBUF},
    {"EPERM", EPERM},         {"ENOSYS", ENOSYS},         {"EACCES", EACCES},
};

[[noreturn]] void usage(const char* why)
{
    std::fprintf(stderr, "seccomp_refuse: %s\nusage: seccomp_refuse CALL[/N=VALUE...]:ERRNO[,...] PROGRAM [ARG...]\n",
                 why);
    std::exit(125);
}

// text[0, length): a number, or a name of the table.
long parse_value(const char* text, std::size_t length, const name_value* table, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i)
        if (std::strlen(table[i].name) == length && std::strncmp(table[i].name, text, length) == 0)
            return table[i].value;
    char copy[32] = {};
    if (length == 0 || length >= sizeof copy)
        usage("bad value");
    std::memcpy(copy, text, length);
    char* end = nullptr;
    long value = std::strtol(copy, &end, 0);
    if (*end != '\0')
        usage("unknown name");
    return value;
}

constexpr int max_instructions = 256;
sock_filter program[max_instructions];
int used;

void emit(sock_filter instruction)
{
    if (used == max_instructions)
        usage("too many rules");
    program[used++] = instruction;
}

constexpr std::uint32_t argument_offset(int n)
{
    return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * n);   // the low word
}

// Compiles one rule, text[0, length): with the call number loaded, a rule
// whose call and arguments match returns the error; any other leaves the
// call number loaded for the next rule.
void compile_rule(const char* text, std::size_t length)
{
    const char* colon = static_cast<const char*>(std::memchr(text, ':', length));
    if (colon == nullptr)
        usage("a rule needs :ERRNO");
    long error = parse_value(colon + 1, static_cast<std::size_t>(text + length - colon - 1), values,
                             std::size(values));
    const char* end_of_call = text;
    while (end_of_call < colon && *end_of_call != '/')
        ++end_of_call;
    long call = parse_value(text, static_cast<std::size_t>(end_of_call - text), calls, std::size(calls));

    int argument[6];
    long value[6];
    int conditions = 0;
    for (const char* p = end_of_call; p < colon;) {
        const char* equals = static_cast<const char*>(std::memchr(p, '=', static_cast<std::size_t>(colon - p)));
        if (equals == nullptr || equals != p + 2 || p[1] < '0' || p[1] > '5' || conditions == 6)
            usage("a condition is /N=VALUE with N from 0 to 5");
        const char* next = equals + 1;
        while (next < colon && *next != '/')
            ++next;
        argument[conditions] = p[1] - '0';
        value[conditions] = parse_value(equals + 1, static_cast<std::size_t>(next - equals - 1), values,
                                        std::size(values));
        ++conditions;
        p = next;
    }

    // Not this call: past the whole rule (with conditions, past its reload
    // of the call number too).
    auto skip_rule = static_cast<unsigned char>(conditions == 0 ? 1 : 2 * conditions + 2);
    emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call), 0, skip_rule));
    for (int i = 0; i < conditions; ++i) {
        emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, argument_offset(argument[i])));
        // Not this value: to the reload after the return.
        auto to_reload = static_cast<unsigned char>(2 * conditions - 2 * i - 1);
        emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(value[i]), 0, to_reload));
    }
    emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA)));
    if (conditions > 0)
        emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))));
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3)
        usage("a rule and a program are needed");

    if (audit_arch != 0) {
        emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, arch))));
        emit(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, audit_arch, 1, 0));
        emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    }
    emit(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offsetof(seccomp_data, nr))));
    for (const char* rule = argv[1];;) {
        const char* comma = std::strchr(rule, ',');
        std::size_t length = comma != nullptr ? static_cast<std::size_t>(comma - rule) : std::strlen(rule);
        compile_rule(rule, length);
        if (comma == nullptr)
            break;
        rule = comma + 1;
    }
    emit(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));

    sock_fprog filter{static_cast<unsigned short>(used), program};
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
        std::perror("seccomp_refuse: the filter");
        return 125;
    }
    execv(argv[2], argv + 2);
    std::perror("seccomp_refuse: exec");
    return 127;
}
