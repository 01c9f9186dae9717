// One request and its reply, shown in full.
#pragma once

#include "settings.h"

// Sends the request laid out in `request` (reply_check.h), cut to s.size
// bytes, on sock, connected to s.to. Result as sendto's.
int send_request(const settings& s, SOCKET sock);

// Sends one request (s.tag, s.number) and waits s.timeout_ms for its reply;
// shows the reply as a hex dump and whether it is the status record (with
// s.quiet the verdict alone). Returns the exit status.
int exchange(const settings& s, SOCKET sock);
