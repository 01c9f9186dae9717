// The ping mode and its statistics.
//
// A reply carries no sequence number, and the responder answers in the order
// it receives: so a reply is taken as the answer to the oldest request still
// waiting. A request waits until its time-out; a reply that comes when none
// is waiting but one has timed out unanswered is that one's late reply; one
// that comes when nothing is owed at all (a duplicate) is stray. After a
// loss that pairing may be wrong (the next request's reply taken for the
// lost one's, while that one still waits), and the summary says so.
#include "ping.h"

#include "client_system.h"
#include "exchange.h"
#include "reply_check.h"
#include "socket_report.h"

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

using clock_type = std::chrono::steady_clock;

// Set by Ctrl+C (SIGINT); the loop then ends with its summary.
volatile std::sig_atomic_t interrupted = 0;

void on_interrupt(int)
{
    interrupted = 1;
}

// Milliseconds from now until when, rounded up; 0 once it has passed.
int ms_until(clock_type::time_point when)
{
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(when - clock_type::now()).count();
    return left > 0 ? static_cast<int>(left) + 1 : 0;
}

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

// Under the times of a run with losses: each reply is taken for the oldest
// request still waiting, so after a loss a time may be another request's.
constexpr const char* mispaired_note =
    "after a loss a time may be another request's: a reply carries nothing of its request";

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
        if (p.expired > p.settled && !s.quiet)
            std::printf("seq=%lld: no reply within %g s\n", p.expired, s.timeout_ms / 1000.0);
    }
}

void take_reply(const settings& s, ping_state& p, int got)
{
    auto now = clock_type::now();
    const char* differs = difference(got);
    if (!s.quiet)
        print_reply_head(s, got);
    if (p.settled == p.expired && p.expired == p.sent) {
        ++p.stray;
        if (!s.quiet)
            std::puts("stray (no request is owed a reply)");
        return;
    }
    long long seq = 0;
    double rtt = 0;
    bool late = false;
    if (p.expired < p.sent) {
        // The oldest request still waiting; those before it are lost.
        seq = p.settled = p.expired = p.expired + 1;
        rtt = std::chrono::duration<double, std::milli>(now - sent_at[seq % ring_size]).count();
        if (p.received == 0 || rtt < p.rtt_min)
            p.rtt_min = rtt;
        if (p.received == 0 || rtt > p.rtt_max)
            p.rtt_max = rtt;
        ++p.received;
        p.rtt_sum += rtt;
        p.rtt_sum2 += rtt * rtt;
    } else {
        // None waiting: the late reply of the oldest request that timed out.
        seq = ++p.settled;
        ++p.late;
        late = true;
        rtt = std::chrono::duration<double, std::milli>(now - sent_at[seq % ring_size]).count();
    }
    if (*differs)
        ++p.differed;
    if (s.quiet)
        return;
    std::printf("seq=%lld time=%.3f ms%s", seq, rtt, late ? " (late: after its time-out)" : "");
    if (*differs)
        std::printf(" (not the status record: %s)", differs);
    std::fputc('\n', stdout);
}

// A "port unreachable" came back: the oldest request waiting found no service.
void take_refusal(const settings& s, ping_state& p)
{
    if (p.expired == p.sent)
        return;   // owed to a request already given up
    long long seq = ++p.expired;
    p.settled = seq;
    if (!s.quiet)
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
        if (lost + p.late > 0)
            std::puts(mispaired_note);
    }
    if (p.received == 0 && p.late == 0)
        return exit_trouble;
    if (p.received == p.sent && p.differed == 0)
        return exit_expected;
    return exit_differs;
}

void print_heading(const settings& s)
{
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
}

} // namespace

int ping(const settings& s, SOCKET sock)
{
    std::signal(SIGINT, on_interrupt);
    print_heading(s);

    ping_state p;
    auto interval = std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s.interval_s));
    auto next_send = clock_type::now();
    bool has_end = s.deadline_s > 0;
    auto end = next_send + std::chrono::duration_cast<clock_type::duration>(std::chrono::duration<double>(s.deadline_s));
    int status = -1;
    while (!interrupted && status < 0) {
        if (has_end && clock_type::now() >= end)
            break;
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

        // Wait for a reply until the next send, the oldest time-out or the
        // deadline, and a tenth of a second at most, so that Ctrl+C is seen
        // where it does not interrupt the wait.
        auto until = clock_type::now() + std::chrono::milliseconds(100);
        if (more && next_send < until)
            until = next_send;
        if (p.expired < p.sent && deadline_of(s, p.expired + 1) < until)
            until = deadline_of(s, p.expired + 1);
        if (has_end && end < until)
            until = end;
        sockaddr_in from{};
        socklen_t from_len = sizeof from;
        int got = receive_datagram(sock, reinterpret_cast<char*>(reply), sizeof reply,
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
