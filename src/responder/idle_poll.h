// Whether the loop polls for the next datagram for a short while before it
// sleeps. A controller that waits for each reply sends its next request a
// few tens of microseconds after the reply reaches it; a loop that slept
// meanwhile must be woken, which on a virtual machine costs as much again,
// and the two then work by turns. Polling catches that request awake and
// raises the rate such a controller gets. It pays only there: against a
// sender that keeps its own pace (a controller polling a device at a fixed
// rate) it buys no datagram and burns the CPU between them.
//
// So the loop polls only while both of these hold:
// - the gaps are short: the last idle time ended within one poll's length;
// - a probe has shown that polling raises the arrival rate: for four
//   quarters of 20 ms the loop sleeps at once and polls by turns, and
//   polling stays on only if each quarter with it took in at least a
//   twentieth more datagrams per second than each quarter without (so that
//   a drift of the machine's speed cannot pass for a gain). A probe starts
//   only after eight gaps in a row of under four polls' length, where
//   polling could ever pay, and ends after its first polling quarter if
//   that one showed no gain; probes repeat after a second while it pays,
//   ever sparser while it does not, and afresh once the traffic has paused.
// And while it polls it yields the processor between looks, so that a
// process ready to run beside it (the controller, on a shared CPU) runs
// first; whether polling pays there too is the probe's to say.
#pragma once

// The longest one poll lasts, from the moment the loop found nothing queued.
inline constexpr long long poll_before_sleep_us = 50;

// Call when the loop has found no datagram queued, at now_us. True when it
// is to poll (for at most poll_before_sleep_us) before it sleeps.
bool poll_wanted(long long now_us);

// Call when an idle time that began at idle_since_us ends at now_us with a
// datagram received.
void poll_idle_ended(long long idle_since_us, long long now_us);

// Call for every receive that took datagrams: count of them.
void poll_count(int count);
