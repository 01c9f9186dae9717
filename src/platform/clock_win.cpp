// The monotonic clock on Windows (clock.h): QueryPerformanceCounter, whose
// frequency is fixed at boot and read once.
//
// Rule: the thread's last error (which is also WSAGetLastError's) is put
// back afterwards: the counter's calls may set it (wine's do), and the loop
// asks the time between a receive that found nothing and its test of why.
#include "clock.h"

#include <windows.h>

long long clock_us()
{
    DWORD last_error = GetLastError();
    static const long long frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<long long>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    SetLastError(last_error);
    // Whole seconds and the rest apart, so that the product cannot overflow.
    long long ticks = now.QuadPart;
    return ticks / frequency * 1000000 + ticks % frequency * 1000000 / frequency;
}
