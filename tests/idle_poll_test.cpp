// The idle poll's probe, driven by a clock of the test's own: which gaps
// start a probe at all, and a probe whose quarters each last an hour of a
// flood that never lets the loop go idle (a quarter ends only at the loop's
// next idle moment) still compares the rates rightly.
#include "idle_poll.h"

#include <gtest/gtest.h>
#include <ostream>
#include <string>

namespace {

constexpr long long hour_us = 3600LL * 1000 * 1000;

// Idle times between datagrams, repeated, and how long the loop is to poll
// in all: a probe's second quarter polls, so a probe started shows. Polling
// raises no rate here (the gaps stay what they are), so a probe ends after
// that one quarter of 20 ms.
struct gap_case {
    const char* name;
    long long gaps_us[8];
    int count;
    bool ever_polls;
};

void PrintTo(const gap_case& c, std::ostream* os)
{
    *os << c.name;
}

constexpr long long quarter_us = 20000;

const gap_case gap_cases[] = {
    // A controller that waits for each reply: short gaps, a probe.
    {"back_to_back", {15}, 1, true},
    // A sender at its own pace: a poll could not catch anything.
    {"paced_1000_a_second", {1000}, 1, false},
    // The same sender, now and then two datagrams close together.
    {"paced_with_pairs", {10, 990, 1000, 10, 990, 1000, 1000}, 7, false},
    // Seven short gaps and a long one, over and over: never eight in a row.
    {"seven_short_then_one_long", {15, 15, 15, 15, 15, 15, 15, 1000}, 8, false},
};

class IdlePollGaps : public ::testing::TestWithParam<gap_case> {};

TEST_P(IdlePollGaps, AProbeStartsOnlyAfterEightShortGapsInARowAndPollsOneQuarterWhereItGainsNothing)
{
    const gap_case& c = GetParam();
    long long t = 10 * hour_us;
    // A pause first: whatever an earlier case left no longer holds.
    poll_idle_ended(t, t + 30000);
    t += 30000;
    long long polled_us = 0;
    long long start = t;
    for (int i = 0; t - start < 400000; ++i) {   // a probe's 80 ms five times over, and no re-probe
        bool polls = poll_wanted(t);
        poll_count(1);
        long long gap = c.gaps_us[i % c.count];
        poll_idle_ended(t, t + gap);
        t += gap + 5;
        if (polls)
            polled_us += gap + 5;
    }
    EXPECT_EQ(polled_us > 0, c.ever_polls);
    EXPECT_LE(polled_us, quarter_us + 1000) << "polled on after a quarter that gained nothing";
}

INSTANTIATE_TEST_SUITE_P(IdlePoll, IdlePollGaps, ::testing::ValuesIn(gap_cases),
                         [](const ::testing::TestParamInfo<gap_case>& info) { return std::string(info.param.name); });

// A controller that sends its next request as soon as it has its reply: a
// loop that polls catches it awake, and the datagrams come faster.
TEST(IdlePoll, PollingThatRaisesTheRateStaysOn)
{
    long long t = 20 * hour_us;
    poll_idle_ended(t, t + 30000);
    t += 30000;
    long long polled_us = 0;
    long long start = t;
    while (t - start < 400000) {
        bool polls = poll_wanted(t);
        poll_count(1);
        long long gap = polls ? 10 : 30;
        poll_idle_ended(t, t + gap);
        t += gap + 5;
        if (polls)
            polled_us += gap + 5;
    }
    EXPECT_GT(polled_us, 300000) << "polled for only " << polled_us << " us of 400 ms";
}

TEST(IdlePoll, AProbeOfQuartersHoursLongComparesTheRatesRightly)
{
    long long t = 1000;
    poll_idle_ended(t, t + 30000);   // a pause: a fresh start
    t += 30000;
    // Short gaps in a row, the probe's condition to start.
    for (int i = 0; i < 8; ++i) {
        EXPECT_FALSE(poll_wanted(t));
        poll_count(1);
        poll_idle_ended(t, t + 10);
        t += 20;
    }
    EXPECT_FALSE(poll_wanted(t)) << "the probe's first quarter sleeps at once";
    // Each quarter: an hour of datagrams without an idle moment, the polling
    // ones at twice the rate. 4e9 datagrams in 3.6e9 µs: the cross products
    // of the counts and times pass 2^63.
    for (int quarter = 0; quarter < 4; ++quarter) {
        for (int receives = quarter % 2 == 1 ? 4 : 2; receives > 0; --receives)
            poll_count(2000 * 1000 * 1000);
        poll_idle_ended(t, t + 10);
        t += hour_us;
        bool polls = poll_wanted(t);
        if (quarter < 3)
            EXPECT_EQ(polls, quarter % 2 == 0) << "quarter " << quarter << ": the next one polls, turn about";
        else
            EXPECT_TRUE(polls) << "polling doubled the rate in both its quarters, so it pays";
    }
}

} // namespace
