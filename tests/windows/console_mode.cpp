// Test tool for the console keyboard tests under wine: prints the console
// input mode as "mode=0x..." on a line of its own, after setting it first when
// given one (hexadecimal). Run before and after the executable, it shows
// whether the executable put the mode back. With "after FILE" it waits for
// FILE to appear first, shows the mode then, and deletes FILE: started beside
// the executable, it shows the mode at a moment of the caller's choosing.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    HANDLE conin = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, 0, nullptr);
    if (conin == INVALID_HANDLE_VALUE)
        return 1;
    const char* after = argc == 3 && std::strcmp(argv[1], "after") == 0 ? argv[2] : nullptr;
    for (int waited = 0; after != nullptr && GetFileAttributesA(after) == INVALID_FILE_ATTRIBUTES; ++waited) {
        if (waited > 120000)
            return 4;
        Sleep(1);
    }
    if (after == nullptr && argc > 1 &&
        !SetConsoleMode(conin, static_cast<DWORD>(std::strtoul(argv[1], nullptr, 16))))
        return 2;
    DWORD mode = 0;
    if (!GetConsoleMode(conin, &mode))
        return 3;
    std::printf("mode=0x%lx\n", static_cast<unsigned long>(mode));
    std::fflush(stdout);
    if (after != nullptr)
        DeleteFileA(after);
    return 0;
}
