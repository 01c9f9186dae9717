// What the client asks of the system beyond the socket service, one source
// per platform (client_system_<os>.cpp): the text of a socket error and the
// error that means nothing listens, and the text of a host look-up's error.
// Nothing here prints.
#pragma once

#include "socket_service.h"

// The system's own words for a socket error number (WSAGetLastError()), such
// as "Network is unreachable", without a final full stop; empty when the
// system has none. Lasts until the next call.
const char* socket_error_text(int error);

// The system's own words for getaddrinfo's error number, such as "Name or
// service not known", without a final full stop. Lasts until the next call.
const char* host_error_text(int error);

// True when a connected UDP socket's error says that an ICMP "port
// unreachable" came back for a request: nothing listens at the port.
bool no_service(int error);
