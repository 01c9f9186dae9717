// The idle poll's probe, driven by a clock of the test's own: a probe whose
// quarters each last an hour of a flood that never lets the loop go idle
// (a quarter ends only at the loop's next idle moment) still compares the
// rates rightly.
#include "idle_poll.h"

#include <gtest/gtest.h>

namespace {

constexpr long long hour_us = 3600LL * 1000 * 1000;

TEST(IdlePoll, AProbeOfQuartersHoursLongComparesTheRatesRightly)
{
    long long t = 1000;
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
