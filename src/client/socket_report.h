// The client's messages about its socket: failures with their error number
// and the system's text for it, and no service at the address.
#pragma once

#include "settings.h"

// Says on standard error "WHAT failed with error N (TEXT)", N being the last
// socket error and TEXT the system's words for it (left out when it has
// none), as ping and nc say them; the number stays for scripts. Returns
// exit_trouble.
int socket_failure(const char* what);

// Says on standard error that nothing listens at s.host:s.port.
void print_no_service(const settings& s);
