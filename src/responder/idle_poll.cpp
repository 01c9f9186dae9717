// The rule of idle_poll.h: short gaps, and a probe that compares the
// arrival rate without polling and with it.
#include "idle_poll.h"

namespace {

// Each quarter of a probe. Long enough for hundreds of datagrams at the
// rates where polling can pay, short enough that a probe costs little CPU
// where it does not.
constexpr long long probe_window_us = 20000;
// The gain a probe must show: a twentieth more datagrams per second in each
// quarter with polling than in either quarter without. A sender at its own
// pace shows none at all; a controller that waits for each reply shows a
// third more with a CPU to spare, and a few hundredths where it shares ours.
constexpr long long gain_num = 21;
constexpr long long gain_den = 20;
// Between probes: again after a second while polling pays (the traffic may
// change), and ever sparser, up to 8 s, while it does not.
constexpr long long recheck_while_paying_us = 1000000;
constexpr long long first_interval_us = 500000;
constexpr long long longest_interval_us = 8000000;
// A probe starts only after this many gaps in a row this short: polling
// cannot pay where the gaps, without it, are far longer than a poll, and a
// sender at its own pace now and then sends two datagrams close together.
constexpr long long probe_gap_us = 4 * poll_before_sleep_us;
constexpr int probe_short_gaps = 8;
// An idle time this long is a pause: what comes after is new traffic,
// probed afresh.
constexpr long long pause_us = 20000;

// A probe is four quarters, without polling and with it by turns, so that
// a drift of the machine's speed during it (other programs, the scheduler)
// cannot pass for a gain: polling must win both of its quarters against
// both quarters without it.
constexpr int probe_quarters = 4;
int quarter = probe_quarters;     // the quarter under way; probe_quarters: none

bool polling_pays;                 // the last probe's verdict
bool gaps_short;                   // the last idle time ended within a poll
int short_gaps;                    // idle times in a row under probe_gap_us
long long quarter_start_us;
long long quarter_datagrams;
long long taken[probe_quarters];   // datagrams taken in each quarter
long long lasted_us[probe_quarters];
long long next_probe_us;           // 0: at the next short gap
long long probe_interval_us = first_interval_us;

bool polling_quarter(int q)
{
    return q % 2 == 1;
}

// True when quarter a took datagrams at more than gain times the rate of
// quarter b (rates compared as cross products, in floating point: a quarter
// ends only when the loop next goes idle, so under a flood one may last for
// hours, and the products of integers would overflow).
bool faster(int a, int b)
{
    return static_cast<double>(taken[a]) * static_cast<double>(lasted_us[b]) * gain_den >
           static_cast<double>(taken[b]) * static_cast<double>(lasted_us[a]) * gain_num;
}

void start_quarter(int q, long long now_us)
{
    quarter = q;
    quarter_start_us = now_us;
    quarter_datagrams = 0;
}

// Ends the quarter under way when its time is up, and the probe after the
// last one.
void advance(long long now_us)
{
    long long elapsed = now_us - quarter_start_us;
    if (quarter == probe_quarters || elapsed < probe_window_us)
        return;
    taken[quarter] = quarter_datagrams;
    lasted_us[quarter] = elapsed;
    // After its first polling quarter a probe whose poll did not pay there
    // ends: the rest could not turn the verdict (faster(1, 0) is its first
    // condition), and a poll that does not pay is a cost (on a CPU shared
    // with the controller, smaller batches).
    bool decided = quarter == 1 && !faster(1, 0);
    if (quarter + 1 < probe_quarters && !decided) {
        start_quarter(quarter + 1, now_us);
        return;
    }
    quarter = probe_quarters;
    polling_pays = faster(1, 0) && faster(1, 2) && faster(3, 0) && faster(3, 2);
    if (polling_pays) {
        probe_interval_us = first_interval_us;
        next_probe_us = now_us + recheck_while_paying_us;
    } else {
        next_probe_us = now_us + probe_interval_us;
        probe_interval_us = probe_interval_us * 2 < longest_interval_us ? probe_interval_us * 2
                                                                        : longest_interval_us;
    }
}

} // namespace

bool poll_wanted(long long now_us)
{
    advance(now_us);
    if (quarter < probe_quarters)
        return polling_quarter(quarter);
    if (now_us < next_probe_us)
        return polling_pays && gaps_short;
    if (short_gaps < probe_short_gaps)
        return false;
    // A probe is due, where polling could ever pay.
    start_quarter(0, now_us);
    return false;
}

void poll_idle_ended(long long idle_since_us, long long now_us)
{
    long long idle = now_us - idle_since_us;
    gaps_short = idle < poll_before_sleep_us;
    if (idle >= probe_gap_us)
        short_gaps = 0;
    else if (short_gaps < probe_short_gaps)
        ++short_gaps;
    if (idle >= pause_us) {
        // New traffic: whatever was found no longer holds. A probe cut by
        // the pause would compare a pause with traffic.
        quarter = probe_quarters;
        polling_pays = false;
        next_probe_us = 0;
        probe_interval_us = first_interval_us;
    }
}

void poll_count(int count)
{
    quarter_datagrams += count;
}
