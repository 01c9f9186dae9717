// The client's system calls beyond the socket service, on Linux and other
// POSIX systems: error numbers are errno's.
#include "client_system.h"

#include <cerrno>
#include <cstring>

const char* socket_error_text(int error)
{
    return std::strerror(error);
}

const char* host_error_text(int error)
{
    return gai_strerror(error);
}

bool no_service(int error)
{
    return error == ECONNREFUSED;
}
