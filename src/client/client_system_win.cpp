// The client's system calls beyond the socket service, on Windows: error
// numbers are WinSock's, and their text is the system's message for them.
#include "client_system.h"

#include <cstring>

const char* socket_error_text(int error)
{
    static char text[256];
    DWORD length = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS |
                                      FORMAT_MESSAGE_MAX_WIDTH_MASK,
                                  nullptr, static_cast<DWORD>(error), 0, text, sizeof text, nullptr);
    // The message ends with a full stop and, with the width mask, a space.
    while (length > 0 && std::strchr(" .\r\n", text[length - 1]))
        --length;
    text[length] = '\0';
    return text;
}

bool no_service(int error)
{
    return error == WSAECONNRESET || error == WSAECONNREFUSED;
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
