// The client's system calls beyond the socket service, on Linux and other
// POSIX systems: error numbers are errno's.
#include "client_system.h"

#include <cerrno>
#include <cstring>
#include <netdb.h>

const char* socket_error_text(int error)
{
    return std::strerror(error);
}

bool no_service(int error)
{
    return error == ECONNREFUSED;
}

const char* find_ipv4(const char* host, sockaddr_in* to)
{
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    int r = getaddrinfo(host, nullptr, &hints, &found);
    if (r != 0 || !found)
        return gai_strerror(r);
    std::memcpy(&to->sin_addr, &reinterpret_cast<const sockaddr_in*>(found->ai_addr)->sin_addr,
                sizeof to->sin_addr);
    to->sin_family = AF_INET;
    freeaddrinfo(found);
    return nullptr;
}
