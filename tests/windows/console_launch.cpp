// Test tool for the Windows executable's tests under wine: starts a program
// the way test harnesses, CI runners and Python's subprocess start console
// programs, and ends with its exit code:
//
//   console_launch HOW PROGRAM
//
// HOW is "no_window" (CREATE_NO_WINDOW: a console of its own that has no
// window, so nobody can type on it) or "detached" (DETACHED_PROCESS: no
// console at all). The program gets this tool's standard handles, so that
// its output goes where the caller reads it.
#include <windows.h>

#include <cstring>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 3)
        return 2;
    DWORD how = 0;
    if (std::strcmp(argv[1], "no_window") == 0)
        how = CREATE_NO_WINDOW;
    else if (std::strcmp(argv[1], "detached") == 0)
        how = DETACHED_PROCESS;
    else
        return 2;
    std::string command = std::string("\"") + argv[2] + "\"";
    STARTUPINFOA start{};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION started{};
    if (!CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, how, nullptr, nullptr, &start,
                        &started))
        return 3;
    WaitForSingleObject(started.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(started.hProcess, &code);
    return static_cast<int>(code);
}
