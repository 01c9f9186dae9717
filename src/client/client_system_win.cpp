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

const char* host_error_text(int error)
{
    // getaddrinfo's errors are WinSock error numbers, and gai_strerror is the
    // system's message for the number: the same words, trimmed the same way.
    return socket_error_text(error);
}

bool no_service(int error)
{
    return error == WSAECONNRESET || error == WSAECONNREFUSED;
}
