// Fault injection for the tests, loaded into the responder with LD_PRELOAD:
// makes one of its socket calls fail with a chosen error number, so that the
// tests reach the paths where the program's own socket fails. It is built
// for the tests only; the program itself has no such seam.
//
// The request comes on the wire: a received datagram that holds
// "FAULT send <n>" or "FAULT recv <n>" from offset 97 on (past every field
// the responder reads) arms a fault, once. "send": the send of a reply to
// that datagram's source (sendto, or the message of a sendmmsg) fails with
// errno n, as the system would report it: the messages of a sendmmsg before
// it go, and the call that starts at it fails. "recv": the next receive
// (recvfrom, recvmmsg) fails with errno n. "kill": the process raises
// signal n as soon as the next send (sendto, sendmmsg) has gone, as if the
// signal had come that instant.
//
// With FAULT_SHIM_NO_ASYNC_INPUT in the environment, setting O_ASYNC on a
// descriptor is refused (EPERM), as where input signals cannot be had. With
// FAULT_SHIM_SOCKET=<n>, making a socket fails with errno n: the program's
// socket is made at start, before any datagram could ask for it.
#include <dlfcn.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <csignal>
#include <cstring>

namespace {

constexpr std::size_t marker_offset = 97;
constexpr char marker[] = "FAULT ";
constexpr std::size_t marker_length = sizeof marker - 1;
constexpr std::size_t request_room = 32;   // enough for the marker and a number

// Pending error numbers, 0 when none. One thread calls these.
int send_fault;
sockaddr_in send_fault_to;   // the source of the request that armed it
int recv_fault;
int kill_after_send;   // a signal number, 0 when none

template <class Function> Function next(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

// Arms a fault when the bytes at offset 97 of a datagram ask for one.
void look_for_request(const char* request, std::size_t length, const void* source)
{
    if (length < marker_length + 5 || std::memcmp(request, marker, marker_length) != 0)
        return;
    const char* p = request + marker_length;
    const char* end = request + length;
    bool send = std::memcmp(p, "send ", 5) == 0;
    bool kill = std::memcmp(p, "kill ", 5) == 0;
    if (!send && !kill && std::memcmp(p, "recv ", 5) != 0)
        return;
    int error = 0;
    for (p += 5; p < end && *p >= '0' && *p <= '9'; ++p)
        error = error * 10 + (*p - '0');
    if (kill) {
        kill_after_send = error;
    } else if (!send) {
        recv_fault = error;
    } else if (source != nullptr) {
        std::memcpy(&send_fault_to, source, sizeof send_fault_to);
        send_fault = error;
    }
}

// The same for a datagram received in pieces.
void look_in_pieces(const iovec* pieces, std::size_t count, std::size_t length, const void* source)
{
    char request[request_room];
    std::size_t skip = marker_offset;
    std::size_t got = 0;
    if (length <= marker_offset)
        return;
    length -= marker_offset;
    for (std::size_t i = 0; i < count && got < sizeof request && got < length; ++i) {
        std::size_t size = pieces[i].iov_len;
        if (skip >= size) {
            skip -= size;
            continue;
        }
        std::size_t take = size - skip;
        if (take > sizeof request - got)
            take = sizeof request - got;
        if (take > length - got)
            take = length - got;
        std::memcpy(request + got, static_cast<const char*>(pieces[i].iov_base) + skip, take);
        got += take;
        skip = 0;
    }
    look_for_request(request, got, source);
}

bool goes_to_fault(const void* to)
{
    if (send_fault == 0 || to == nullptr)
        return false;
    const sockaddr_in* a = static_cast<const sockaddr_in*>(to);
    return a->sin_family == AF_INET && a->sin_port == send_fault_to.sin_port &&
           a->sin_addr.s_addr == send_fault_to.sin_addr.s_addr;
}

// Passes a send's result through, raising the signal asked for once it has
// gone.
template <class Result> Result sent(Result result)
{
    if (kill_after_send != 0) {
        int sig = kill_after_send;
        kill_after_send = 0;
        raise(sig);
    }
    return result;
}

// Fails the call now: errno set, the fault used up.
int fail_with(int& fault)
{
    errno = fault;
    fault = 0;
    return -1;
}

// fcntl and fcntl64 alike: refuses O_ASYNC when asked to, passes the rest.
int shim_fcntl(const char* name, int fd, int cmd, long arg)
{
    using function = int (*)(int, int, ...);
    static function real_fcntl = next<function>("fcntl");
    static function real_fcntl64 = next<function>("fcntl64");
    function real = name[5] == '6' && real_fcntl64 != nullptr ? real_fcntl64 : real_fcntl;
    if (cmd == F_SETFL && (arg & O_ASYNC) != 0 && std::getenv("FAULT_SHIM_NO_ASYNC_INPUT") != nullptr) {
        errno = EPERM;
        return -1;
    }
    return real(fd, cmd, arg);
}

} // namespace

extern "C" {

int fcntl(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    long arg = va_arg(args, long);
    va_end(args);
    return shim_fcntl("fcntl", fd, cmd, arg);
}

int fcntl64(int fd, int cmd, ...)
{
    va_list args;
    va_start(args, cmd);
    long arg = va_arg(args, long);
    va_end(args);
    return shim_fcntl("fcntl64", fd, cmd, arg);
}

int socket(int domain, int type, int protocol)
{
    static auto real = next<int (*)(int, int, int)>("socket");
    if (const char* error = std::getenv("FAULT_SHIM_SOCKET")) {
        errno = std::atoi(error);
        return -1;
    }
    return real(domain, type, protocol);
}

ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from, socklen_t* fromlen)
{
    static auto real = next<ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*)>("recvfrom");
    if (recv_fault != 0)
        return fail_with(recv_fault);
    ssize_t n = real(fd, buf, len, flags, from, fromlen);
    if (n > 0) {
        iovec whole{buf, len};
        look_in_pieces(&whole, 1, static_cast<std::size_t>(n), from);
    }
    return n;
}

int recvmmsg(int fd, mmsghdr* messages, unsigned int count, int flags, timespec* timeout)
{
    static auto real = next<int (*)(int, mmsghdr*, unsigned int, int, timespec*)>("recvmmsg");
    if (recv_fault != 0)
        return fail_with(recv_fault);
    int n = real(fd, messages, count, flags, timeout);
    for (int i = 0; i < n; ++i) {
        const msghdr& m = messages[i].msg_hdr;
        look_in_pieces(m.msg_iov, m.msg_iovlen, messages[i].msg_len, m.msg_name);
    }
    return n;
}

ssize_t sendto(int fd, const void* buf, size_t len, int flags, const sockaddr* to, socklen_t tolen)
{
    static auto real = next<ssize_t (*)(int, const void*, size_t, int, const sockaddr*, socklen_t)>("sendto");
    if (goes_to_fault(to))
        return fail_with(send_fault);
    return sent(real(fd, buf, len, flags, to, tolen));
}

int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags)
{
    static auto real = next<int (*)(int, mmsghdr*, unsigned int, int)>("sendmmsg");
    for (unsigned int i = 0; i < count; ++i) {
        if (goes_to_fault(messages[i].msg_hdr.msg_name)) {
            if (i == 0)
                return fail_with(send_fault);
            return sent(real(fd, messages, i, flags));
        }
    }
    return sent(real(fd, messages, count, flags));
}

} // extern "C"
