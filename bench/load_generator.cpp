// Load generator for 127.0.0.1:4040, in one of two modes.
//
// Closed loop (the default): keeps W requests in flight until a fixed count
// has been answered, checks that every reply is the exact 256-byte status
// record, and prints one line of figures:
//
//   window=64 count=200000 replies=200000 lost=0 bad=0 seconds=1.234
//   replies_per_s=162074 p50_us=310.2 p99_us=420.0 p999_us=610.5 gen_cpu_pct=61.0
//
// Three kinds of client (--client):
//
//   batch    one socket with W in flight; replies are read in batches
//            (recvmmsg) and as many requests go again in one sendmmsg, so the
//            generator spends fewer system calls per datagram than the
//            responder. It sends in bursts, and its bursts can set the pace.
//   stream   one socket with W in flight, as a controller that pipelines its
//            requests: each reply read (recv) sends one request (send).
//   sockets  W sockets with one request each in flight, as W controllers that
//            each send a request and wait for its reply (epoll over them).
//
// A reply carries nothing of its request, so replies are matched to requests
// in order: on one socket, one responder thread and loopback keep the order.
// A reply that has not come within the stall time is counted lost; the whole
// run is bounded by --seconds.
//
// Open loop (--rate R): sends R requests a second, in batches, for --seconds
// and never waits for a reply nor reads one. The replies are counted from the
// UDP counters of the network namespace (/proc/net/snmp): every datagram
// sent in it but the generator's own is a reply. This is the saturation
// figure: the responder's ceiling, whatever the generator's own pace.
//
//   rate=2000000 sent=1934221 replies=601234 seconds=2.000 replies_per_s=300617
//   send_per_s=967110 dropped=1333000 gen_cpu_pct=99.5
//
// Paced (--client paced --rate R): a controller that polls at a steady rate.
// Sends one request every 1/R seconds for --seconds, on a schedule of its own
// (a late send goes as soon as it can, and the schedule keeps its times),
// and reads each reply as it comes, never waiting for one before the next
// send. Counts the replies; those still missing a short while after the last
// send are lost.
//
//   client=paced rate=5000 sent=10000 replies=10000 lost=0 seconds=2.000
//   send_per_s=5000 gen_cpu_pct=12.5
//
// gen_cpu_pct is the generator's own CPU time (user and system) over the
// run's wall time: near 100 means the generator, not the responder, may be
// what limits the figure.
//
// Usage: load_generator [--window W] [--count N] [--warmup N] [--size BYTES]
//                       [--seconds S] [--rate R] [--client batch|stream|sockets|paced]
// Exit status: 0 when every request had its exact reply (closed loop), or
// when the open loop ran; 1 otherwise.
#include "status_record.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int max_window = 1024;
constexpr std::int64_t stall_ns = 1000000000;   // loopback never takes a second

unsigned char expected[reply_size];   // the status record, from status_record.h

struct options {
    int window = 64;
    long count = 200000;
    long warmup = 2000;
    int size = 100;
    double seconds = 60;
    double rate = 0;   // open loop when above 0
    const char* client = "batch";
};

struct run_result {
    long replies = 0;
    long lost = 0;
    long bad = 0;
    double seconds = 0;
    std::vector<std::int64_t> rtt_ns;
};

std::int64_t now_ns()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

options parse(int argc, char** argv)
{
    options o;
    for (int i = 1; i + 1 < argc; i += 2) {
        const char* name = argv[i];
        const char* value = argv[i + 1];
        if (std::strcmp(name, "--window") == 0)
            o.window = std::atoi(value);
        else if (std::strcmp(name, "--count") == 0)
            o.count = std::atol(value);
        else if (std::strcmp(name, "--warmup") == 0)
            o.warmup = std::atol(value);
        else if (std::strcmp(name, "--size") == 0)
            o.size = std::atoi(value);
        else if (std::strcmp(name, "--seconds") == 0)
            o.seconds = std::atof(value);
        else if (std::strcmp(name, "--rate") == 0)
            o.rate = std::atof(value);
        else if (std::strcmp(name, "--client") == 0)
            o.client = value;
        else {
            std::fprintf(stderr, "unknown option %s\n", name);
            std::exit(2);
        }
    }
    bool known_client = std::strcmp(o.client, "batch") == 0 || std::strcmp(o.client, "stream") == 0 ||
                        std::strcmp(o.client, "sockets") == 0 ||
                        (std::strcmp(o.client, "paced") == 0 && o.rate > 0);
    if (!known_client || o.window < 1 || o.window > max_window || o.count < 1 || o.size < (o.rate > 0 ? 0 : 97) || o.size > 65507) {
        std::fprintf(stderr, "bad options\n");
        std::exit(2);
    }
    return o;
}

int open_socket()
{
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        std::perror("socket");
        std::exit(2);
    }
    int size = 4 << 20;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
    // Wake up now and then to notice a stall or the end of the time allowed.
    timeval tick{0, 100000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(4040);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        std::perror("connect");
        std::exit(2);
    }
    return fd;
}

// Runs count requests with window in flight.
run_result run(int fd, const options& o, int window, long count)
{
    run_result r;
    r.rtt_ns.reserve(static_cast<size_t>(count));
    std::vector<std::int64_t> sent_at(static_cast<size_t>(count));

    // One request per slot; only the number at offset 93 changes.
    std::vector<unsigned char> requests(static_cast<size_t>(window) * o.size, 0x55);
    std::vector<unsigned char> replies(static_cast<size_t>(window) * 512);
    std::vector<iovec> send_iov(window), recv_iov(window);
    std::vector<mmsghdr> send_msgs(window), recv_msgs(window);
    for (int i = 0; i < window; ++i) {
        unsigned char* q = &requests[static_cast<size_t>(i) * o.size];
        std::memcpy(q, "BEN", 3);
        send_iov[i] = {q, static_cast<size_t>(o.size)};
        recv_iov[i] = {&replies[static_cast<size_t>(i) * 512], 512};
    }

    long sent = 0;       // requests sent
    long matched = 0;    // requests whose fate is known: answered or lost
    std::int64_t start = now_ns();
    std::int64_t deadline = start + static_cast<std::int64_t>(o.seconds * 1e9);
    std::int64_t last_progress = start;

    auto refill = [&] {
        int n = static_cast<int>(std::min<long>(window - (sent - matched), count - sent));
        for (int i = 0; i < n; ++i) {
            unsigned char* q = static_cast<unsigned char*>(send_iov[i].iov_base);
            std::uint32_t number = static_cast<std::uint32_t>(sent + i);
            q[93] = static_cast<unsigned char>(number >> 24);
            q[94] = static_cast<unsigned char>(number >> 16);
            q[95] = static_cast<unsigned char>(number >> 8);
            q[96] = static_cast<unsigned char>(number);
            send_msgs[i] = {};
            send_msgs[i].msg_hdr.msg_iov = &send_iov[i];
            send_msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int done = 0;
        std::int64_t t = now_ns();
        while (done < n) {
            int k = sendmmsg(fd, &send_msgs[done], static_cast<unsigned>(n - done), 0);
            if (k < 0) {
                if (errno == EINTR)
                    continue;
                std::perror("sendmmsg");
                std::exit(2);
            }
            for (int i = 0; i < k; ++i)
                sent_at[static_cast<size_t>(sent + done + i)] = t;
            done += k;
        }
        sent += n;
    };

    refill();
    while (matched < count) {
        for (int i = 0; i < window; ++i) {
            recv_msgs[i] = {};
            recv_msgs[i].msg_hdr.msg_iov = &recv_iov[i];
            recv_msgs[i].msg_hdr.msg_iovlen = 1;
        }
        int n = recvmmsg(fd, recv_msgs.data(), static_cast<unsigned>(window), MSG_WAITFORONE, nullptr);
        std::int64_t t = now_ns();
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
                std::perror("recvmmsg");
                std::exit(2);
            }
            if (t >= deadline) {
                r.lost += count - matched;
                break;
            }
            if (t - last_progress >= stall_ns) {
                // Nothing for a second: what is still in flight is gone.
                r.lost += sent - matched;
                matched = sent;
                last_progress = t;
                refill();
            }
            continue;
        }
        for (int i = 0; i < n && matched < sent; ++i) {
            const unsigned char* reply = static_cast<const unsigned char*>(recv_iov[i].iov_base);
            if (recv_msgs[i].msg_len != static_cast<unsigned>(reply_size) || std::memcmp(reply, expected, reply_size) != 0)
                ++r.bad;
            r.rtt_ns.push_back(t - sent_at[static_cast<size_t>(matched)]);
            ++r.replies;
            ++matched;
        }
        last_progress = t;
        if (t >= deadline) {
            r.lost += count - matched;
            break;
        }
        refill();
    }
    r.seconds = static_cast<double>(now_ns() - start) / 1e9;
    return r;
}

// The request with number n, for the stream and sockets clients.
void number_request(unsigned char* q, long n)
{
    std::uint32_t number = static_cast<std::uint32_t>(n);
    q[93] = static_cast<unsigned char>(number >> 24);
    q[94] = static_cast<unsigned char>(number >> 16);
    q[95] = static_cast<unsigned char>(number >> 8);
    q[96] = static_cast<unsigned char>(number);
}

void send_one(int fd, const unsigned char* request, int size)
{
    while (send(fd, request, static_cast<size_t>(size), 0) < 0) {
        if (errno != EINTR) {
            std::perror("send");
            std::exit(2);
        }
    }
}

void check_reply(run_result& r, const unsigned char* reply, ssize_t length, std::int64_t rtt)
{
    if (length != reply_size || std::memcmp(reply, expected, reply_size) != 0)
        ++r.bad;
    r.rtt_ns.push_back(rtt);
    ++r.replies;
}

// One socket with window requests in flight: each reply read sends one.
run_result run_stream(int fd, const options& o, int window, long count)
{
    run_result r;
    r.rtt_ns.reserve(static_cast<size_t>(count));
    std::vector<std::int64_t> sent_at(static_cast<size_t>(count));
    std::vector<unsigned char> request(static_cast<size_t>(o.size), 0x55);
    std::memcpy(request.data(), "STR", 3);
    unsigned char reply[512];
    long sent = 0;
    long matched = 0;
    std::int64_t start = now_ns();
    std::int64_t deadline = start + static_cast<std::int64_t>(o.seconds * 1e9);
    std::int64_t last_progress = start;
    auto send_next = [&] {
        number_request(request.data(), sent);
        sent_at[static_cast<size_t>(sent)] = now_ns();
        send_one(fd, request.data(), o.size);
        ++sent;
    };
    while (sent < count && sent < window)
        send_next();
    while (matched < count) {
        ssize_t n = recv(fd, reply, sizeof reply, 0);
        std::int64_t t = now_ns();
        if (n < 0) {
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNREFUSED) {
                std::perror("recv");
                std::exit(2);
            }
            if (t >= deadline) {
                r.lost += count - matched;
                break;
            }
            if (t - last_progress >= stall_ns) {
                r.lost += sent - matched;
                matched = sent;
                last_progress = t;
                while (sent < count && sent - matched < window)
                    send_next();
            }
            continue;
        }
        if (matched < sent) {
            check_reply(r, reply, n, t - sent_at[static_cast<size_t>(matched)]);
            ++matched;
        }
        last_progress = t;
        if (t >= deadline) {
            r.lost += count - matched;
            break;
        }
        if (sent < count)
            send_next();
    }
    r.seconds = static_cast<double>(now_ns() - start) / 1e9;
    return r;
}

// window sockets, each with one request in flight: a reply on a socket sends
// that socket's next request.
run_result run_sockets(const std::vector<int>& fds, const options& o, long count)
{
    run_result r;
    r.rtt_ns.reserve(static_cast<size_t>(count));
    int window = static_cast<int>(fds.size());
    std::vector<std::int64_t> sent_at(static_cast<size_t>(window));
    std::vector<char> in_flight(static_cast<size_t>(window), 0);
    std::vector<unsigned char> request(static_cast<size_t>(o.size), 0x55);
    std::memcpy(request.data(), "SCK", 3);
    unsigned char reply[512];
    int ep = epoll_create1(EPOLL_CLOEXEC);
    for (int i = 0; i < window; ++i) {
        epoll_event e{};
        e.events = EPOLLIN;
        e.data.u32 = static_cast<std::uint32_t>(i);
        epoll_ctl(ep, EPOLL_CTL_ADD, fds[static_cast<size_t>(i)], &e);
    }
    long sent = 0;
    long matched = 0;
    std::int64_t start = now_ns();
    std::int64_t deadline = start + static_cast<std::int64_t>(o.seconds * 1e9);
    std::int64_t last_progress = start;
    auto send_on = [&](int i) {
        number_request(request.data(), sent);
        sent_at[static_cast<size_t>(i)] = now_ns();
        in_flight[static_cast<size_t>(i)] = 1;
        send_one(fds[static_cast<size_t>(i)], request.data(), o.size);
        ++sent;
    };
    for (int i = 0; i < window && sent < count; ++i)
        send_on(i);
    std::vector<epoll_event> events(static_cast<size_t>(window));
    while (matched < count) {
        int k = epoll_wait(ep, events.data(), window, 100);
        std::int64_t t = now_ns();
        if (k < 0 && errno != EINTR) {
            std::perror("epoll_wait");
            std::exit(2);
        }
        for (int e = 0; e < k; ++e) {
            int i = static_cast<int>(events[static_cast<size_t>(e)].data.u32);
            ssize_t n = recv(fds[static_cast<size_t>(i)], reply, sizeof reply, MSG_DONTWAIT);
            if (n < 0 || !in_flight[static_cast<size_t>(i)])
                continue;
            check_reply(r, reply, n, t - sent_at[static_cast<size_t>(i)]);
            in_flight[static_cast<size_t>(i)] = 0;
            ++matched;
            last_progress = t;
            if (sent < count)
                send_on(i);
        }
        if (t >= deadline) {
            r.lost += count - matched;
            break;
        }
        if (t - last_progress >= stall_ns) {
            // Nothing for a second: what is still in flight is gone.
            for (int i = 0; i < window; ++i) {
                if (!in_flight[static_cast<size_t>(i)])
                    continue;
                in_flight[static_cast<size_t>(i)] = 0;
                ++r.lost;
                ++matched;
                if (sent < count)
                    send_on(i);
            }
            last_progress = t;
        }
    }
    close(ep);
    r.seconds = static_cast<double>(now_ns() - start) / 1e9;
    return r;
}

double percentile_us(std::vector<std::int64_t>& v, double p)
{
    if (v.empty())
        return 0;
    size_t k = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
    std::nth_element(v.begin(), v.begin() + static_cast<long>(k), v.end());
    return static_cast<double>(v[k]) / 1000.0;
}

// CPU time this process has used so far, in seconds.
double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// The namespace's UDP counters OutDatagrams and RcvbufErrors.
struct udp_counters {
    long long out = 0;
    long long rcvbuf_errors = 0;
};

udp_counters read_udp_counters()
{
    udp_counters c;
    FILE* f = std::fopen("/proc/net/snmp", "r");
    if (f == nullptr) {
        std::perror("/proc/net/snmp");
        std::exit(2);
    }
    char names[1024];
    char values[1024];
    while (std::fgets(names, sizeof names, f) != nullptr) {
        if (std::strncmp(names, "Udp: ", 5) != 0 || std::fgets(values, sizeof values, f) == nullptr)
            continue;
        // A header line of names, then a line of values in the same order.
        char* name_save = nullptr;
        char* value_save = nullptr;
        char* name = strtok_r(names, " \n", &name_save);
        char* value = strtok_r(values, " \n", &value_save);
        while (name != nullptr && value != nullptr) {
            if (std::strcmp(name, "OutDatagrams") == 0)
                c.out = std::atoll(value);
            else if (std::strcmp(name, "RcvbufErrors") == 0)
                c.rcvbuf_errors = std::atoll(value);
            name = strtok_r(nullptr, " \n", &name_save);
            value = strtok_r(nullptr, " \n", &value_save);
        }
        break;
    }
    std::fclose(f);
    return c;
}

// Sends at the rate asked for, in batches of up to 64, never waiting for a
// reply: when it falls behind it sends as fast as it can.
int run_open(int fd, const options& o)
{
    constexpr int batch = 64;
    std::vector<unsigned char> request(static_cast<size_t>(o.size), 0x55);
    if (o.size >= 3)
        std::memcpy(request.data(), "OPN", 3);
    iovec piece{request.data(), request.size()};
    mmsghdr messages[batch]{};
    for (auto& m : messages) {
        m.msg_hdr.msg_iov = &piece;
        m.msg_hdr.msg_iovlen = 1;
    }
    double cpu_start = cpu_seconds();
    udp_counters before = read_udp_counters();
    std::int64_t start = now_ns();
    std::int64_t length = static_cast<std::int64_t>(o.seconds * 1e9);
    long long sent = 0;
    std::int64_t t = start;
    while ((t = now_ns()) - start < length) {
        long long due = static_cast<long long>(o.rate * static_cast<double>(t - start) / 1e9);
        if (due <= sent) {
            timespec pause{0, 20000};
            nanosleep(&pause, nullptr);
            continue;
        }
        int n = static_cast<int>(std::min<long long>(batch, due - sent));
        int k = sendmmsg(fd, messages, static_cast<unsigned>(n), 0);
        if (k > 0)
            sent += k;
        else if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN && errno != ECONNREFUSED) {
            std::perror("sendmmsg");
            return 2;
        }
    }
    udp_counters after = read_udp_counters();
    double seconds = static_cast<double>(now_ns() - start) / 1e9;
    double cpu = cpu_seconds() - cpu_start;
    long long replies = after.out - before.out - sent;
    std::printf("rate=%.0f size=%d sent=%lld replies=%lld seconds=%.3f replies_per_s=%.0f "
                "send_per_s=%.0f dropped=%lld gen_cpu_pct=%.1f\n",
                o.rate, o.size, sent, replies, seconds, static_cast<double>(replies) / seconds,
                static_cast<double>(sent) / seconds, after.rcvbuf_errors - before.rcvbuf_errors,
                100.0 * cpu / seconds);
    return 0;
}

// Reads every reply queued now; returns how many.
long read_replies(int fd)
{
    long n = 0;
    unsigned char reply[512];
    while (recv(fd, reply, sizeof reply, MSG_DONTWAIT) >= 0)
        ++n;
    return n;
}

// The paced client: one request every 1/rate seconds, replies read as they
// come.
int run_paced(int fd, const options& o)
{
    // Timers fire when asked, not up to 50 us later: the pace is the point.
    prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
    std::vector<unsigned char> request(static_cast<size_t>(o.size), 0x55);
    std::memcpy(request.data(), "PCD", 3);
    auto period = static_cast<std::int64_t>(1e9 / o.rate);
    std::int64_t length = static_cast<std::int64_t>(o.seconds * 1e9);
    double cpu_start = cpu_seconds();
    std::int64_t start = now_ns();
    long long sent = 0;
    long replies = 0;
    for (;;) {
        std::int64_t due = start + sent * period;
        if (due - start >= length)
            break;
        std::int64_t t = now_ns();
        if (t < due) {
            // Until the next send, or a reply, whichever comes first.
            pollfd p{fd, POLLIN, 0};
            std::int64_t wait = due - t;
            timespec timeout{static_cast<time_t>(wait / 1000000000), static_cast<long>(wait % 1000000000)};
            if (ppoll(&p, 1, &timeout, nullptr) > 0)
                replies += read_replies(fd);
            continue;
        }
        number_request(request.data(), static_cast<long>(sent));
        if (send(fd, request.data(), request.size(), 0) >= 0)
            ++sent;
        else if (errno != EINTR && errno != ENOBUFS && errno != EAGAIN && errno != ECONNREFUSED) {
            std::perror("send");
            return 2;
        }
        replies += read_replies(fd);
    }
    std::int64_t end = now_ns();
    double seconds = static_cast<double>(end - start) / 1e9;
    // The last replies: loopback answers within a fraction of this.
    while (replies < sent && now_ns() - end < 200000000) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 20) > 0)
            replies += read_replies(fd);
    }
    double cpu = cpu_seconds() - cpu_start;
    std::printf("client=paced rate=%.0f sent=%lld replies=%ld lost=%lld seconds=%.3f send_per_s=%.0f "
                "gen_cpu_pct=%.1f\n",
                o.rate, sent, replies, sent - replies, seconds, static_cast<double>(sent) / seconds,
                100.0 * cpu / seconds);
    return replies == sent ? 0 : 1;
}

} // namespace

int main(int argc, char** argv)
{
    options o = parse(argc, argv);
    std::memcpy(expected, status_reply_head, sizeof status_reply_head);
    int fd = open_socket();
    std::vector<int> fds{fd};
    bool sockets = std::strcmp(o.client, "sockets") == 0;
    bool stream = std::strcmp(o.client, "stream") == 0;
    while (sockets && static_cast<int>(fds.size()) < o.window)
        fds.push_back(open_socket());
    auto run_kind = [&](long count) {
        if (sockets)
            return run_sockets(fds, o, count);
        return stream ? run_stream(fd, o, o.window, count) : run(fd, o, o.window, count);
    };
    if (std::strcmp(o.client, "paced") == 0) {
        int status = run_paced(fd, o);
        close(fd);
        return status;
    }
    if (o.rate > 0) {
        int status = run_open(fd, o);
        close(fd);
        return status;
    }

    if (o.warmup > 0) {
        run_result w = run_kind(o.warmup);
        if (w.replies == 0) {
            std::printf("window=%d count=%ld replies=0 lost=%ld bad=0 seconds=0 replies_per_s=0 "
                        "p50_us=0 p99_us=0 p999_us=0 gen_cpu_pct=0\n",
                        o.window, o.count, o.count);
            return 1;
        }
    }
    double cpu_start = cpu_seconds();
    run_result r = run_kind(o.count);
    double cpu = cpu_seconds() - cpu_start;
    double p50 = percentile_us(r.rtt_ns, 0.50);
    double p99 = percentile_us(r.rtt_ns, 0.99);
    double p999 = percentile_us(r.rtt_ns, 0.999);
    for (int f : fds)
        if (f != fd)
            close(f);
    std::printf("client=%s window=%d count=%ld replies=%ld lost=%ld bad=%ld seconds=%.3f replies_per_s=%.0f "
                "p50_us=%.1f p99_us=%.1f p999_us=%.1f gen_cpu_pct=%.1f\n",
                o.client, o.window, o.count, r.replies, r.lost, r.bad, r.seconds,
                r.seconds > 0 ? static_cast<double>(r.replies) / r.seconds : 0.0, p50, p99, p999,
                r.seconds > 0 ? 100.0 * cpu / r.seconds : 0.0);
    close(fd);
    return r.lost == 0 && r.bad == 0 ? 0 : 1;
}
