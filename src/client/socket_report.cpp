// The client's messages about its socket (socket_report.h): the call, its
// error number and the system's words, on standard error.
#include "socket_report.h"

#include "client_system.h"

#include <cstdio>

int socket_failure(const char* what)
{
    int error = WSAGetLastError();
    const char* text = socket_error_text(error);
    std::fflush(stdout);   // after what the run has shown so far
    if (*text)
        std::fprintf(stderr, "External_Control_UDP_client: %s failed with error %d (%s)\n", what,
                     error, text);
    else
        std::fprintf(stderr, "External_Control_UDP_client: %s failed with error %d\n", what, error);
    return exit_trouble;
}

void print_no_service(const settings& s)
{
    std::fprintf(stderr, "External_Control_UDP_client: no service at %s:%u\n", s.host,
                 static_cast<unsigned>(s.port));
}
