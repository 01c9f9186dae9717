// Ways out of the process that come at once (console control events on
// Windows, each on a thread of its own): the first writes the held lines,
// once, and no later one lets the process end before it is done.
#include "line_output.h"
#include "way_out.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

TEST(WayOut, EventsAtOnceWriteOnceAndEndOnlyAfterTheFirstIsDone)
{
    std::atomic<int> writes{0};
    std::atomic<bool> written{false};
    std::atomic<int> ended_early{0};
    std::atomic<int> started{0};
    auto event = [&] {
        long long deadline = out_clock_ms() + 5000;
        ++started;
        if (way_out_take()) {
            ++writes;
            // The others come while the lines are being written.
            while (started.load() < 3)
                std::this_thread::yield();
            std::this_thread::sleep_for(100ms);
            written = true;
            way_out_done();
        } else {
            EXPECT_TRUE(way_out_wait(deadline));
        }
        if (!written)
            ++ended_early;   // here the process would end
    };
    std::vector<std::thread> events;
    for (int i = 0; i < 3; ++i)
        events.emplace_back(event);
    for (auto& t : events)
        t.join();
    EXPECT_EQ(writes, 1) << "the held lines written more than once";
    EXPECT_EQ(ended_early, 0) << "an event let the process end under the first one's write";
    EXPECT_FALSE(way_out_take()) << "taken twice";
    EXPECT_TRUE(way_out_wait(out_clock_ms()));
}

} // namespace
