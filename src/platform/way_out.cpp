// The order of overlapping ways out (way_out.h): one atomic, taken, then done.
#include "way_out.h"

#include "line_output.h"

#include <atomic>

namespace {

enum : int { way_free, way_taken, way_done };

static_assert(std::atomic<int>::is_always_lock_free);
std::atomic<int> way{way_free};

} // namespace

bool way_out_take()
{
    int expected = way_free;
    // Succeeds only from way_free, which nothing sets again, so a call made after way_done gets
    // false too.
    return way.compare_exchange_strong(expected, way_taken, std::memory_order_acq_rel);
}

void way_out_done()
{
    way.store(way_done, std::memory_order_release);
}

bool way_out_wait(long long deadline_ms)
{
    // Done is tested before the clock, so a finished first caller gives true even when deadline_ms
    // has already passed.
    while (way.load(std::memory_order_acquire) != way_done) {
        if (out_clock_ms() >= deadline_ms)
            return false;
        out_pause();
    }
    return true;
}
