// A request every interval, reported the way ping does.
#pragma once

#include "settings.h"

// Sends a request every s.interval_s on sock (connected to s.to): s.count of
// them (0: until Ctrl+C), each numbered s.number or its sequence number, and
// waits s.timeout_ms for each reply. Shows a line per reply, time-out or
// refusal (none with s.quiet), then the summary, when the count is done, on
// Ctrl+C, at the deadline s.deadline_s or after a socket error. Returns the
// exit status.
int ping(const settings& s, SOCKET sock);
