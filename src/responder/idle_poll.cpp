// The rule of idle_poll.h: short gaps, two processors, and a probe that
// compares the arrival rate without polling and with it.
#include "idle_poll.h"

#include "processor.h"

namespace {

// Each half of a probe. Long enough for hundreds of datagrams at the rates
// where polling can pay, short enough that a probe costs little CPU where it
// does not.
constexpr long long probe_window_us = 20000;
// The gain a probe must show: a tenth more datagrams per second.
constexpr long long gain_num = 11;
constexpr long long gain_den = 10;
// Between probes: again after a second while polling pays (the traffic may
// change), and ever sparser, up to 8 s, while it does not.
constexpr long long recheck_while_paying_us = 1000000;
constexpr long long first_interval_us = 500000;
constexpr long long longest_interval_us = 8000000;
// A probe starts only after a gap this short: polling cannot pay where the
// gaps, without it, are far longer than a poll.
constexpr long long probe_gap_us = 4 * poll_before_sleep_us;
// An idle time this long is a pause: what comes after is new traffic,
// probed afresh.
constexpr long long pause_us = 20000;

enum class phase { settled, without_polling, with_polling };

phase now_in = phase::settled;
bool polling_pays;                 // the last probe's verdict
bool gaps_short;                   // the last idle time ended within a poll
long long last_gap_us = pause_us;  // how long the last idle time lasted
long long phase_start_us;
long long phase_datagrams;
long long without_datagrams;       // taken in the probe's first half
long long without_us;              // and how long it lasted
long long next_probe_us;           // 0: at the next short gap
long long probe_interval_us = first_interval_us;

// Ends a half of a probe whose time is up.
void advance(long long now_us)
{
    long long elapsed = now_us - phase_start_us;
    if (now_in == phase::settled || elapsed < probe_window_us)
        return;
    if (now_in == phase::without_polling) {
        without_datagrams = phase_datagrams;
        without_us = elapsed;
        now_in = phase::with_polling;
        phase_start_us = now_us;
        phase_datagrams = 0;
        return;
    }
    // Rates compared as cross products: with / elapsed > gain * without / without_us.
    polling_pays = phase_datagrams * without_us * gain_den > without_datagrams * elapsed * gain_num;
    if (polling_pays) {
        probe_interval_us = first_interval_us;
        next_probe_us = now_us + recheck_while_paying_us;
    } else {
        next_probe_us = now_us + probe_interval_us;
        probe_interval_us = probe_interval_us * 2 < longest_interval_us ? probe_interval_us * 2
                                                                        : longest_interval_us;
    }
    now_in = phase::settled;
}

} // namespace

bool poll_wanted(long long now_us)
{
    advance(now_us);
    if (now_in == phase::with_polling)
        return true;
    if (now_in == phase::without_polling)
        return false;
    if (now_us < next_probe_us)
        return polling_pays && gaps_short;
    if (last_gap_us >= probe_gap_us)
        return false;
    // A probe is due, where polling could ever pay.
    if (usable_processors() < 2) {
        polling_pays = false;
        next_probe_us = now_us + longest_interval_us;
        return false;
    }
    now_in = phase::without_polling;
    phase_start_us = now_us;
    phase_datagrams = 0;
    return false;
}

void poll_idle_ended(long long idle_since_us, long long now_us)
{
    long long idle = now_us - idle_since_us;
    gaps_short = idle < poll_before_sleep_us;
    last_gap_us = idle;
    if (idle >= pause_us) {
        // New traffic: whatever was found no longer holds. A probe cut by
        // the pause would compare a pause with traffic.
        now_in = phase::settled;
        polling_pays = false;
        next_probe_us = 0;
        probe_interval_us = first_interval_us;
    }
}

void poll_count(int count)
{
    phase_datagrams += count;
}
