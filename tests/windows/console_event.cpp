// Test tool for the console tests under wine: delivers console control events
// to a running program the way the system does, as a thread of the program's
// own started at CtrlRoutine with the event as its argument. Delivers every
// event given, one right after the other, without waiting for any to be
// handled, so that they overlap:
//
//   console_event IMAGE TRIGGER EVENT...
//
// IMAGE is the program's image name (its file name, as Task Manager shows
// it); EVENT a number: 0 Ctrl+C, 1 Ctrl+Break, 2 close, 5 logoff, 6 shutdown.
// Once it has the program, the tool creates the file TRIGGER.armed and waits
// for the file TRIGGER to appear, so that the events come at a moment of the
// caller's choosing, without the tool's own start-up in between.
#include <windows.h>

#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <cstring>

namespace {

DWORD find_process(const char* image)
{
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return 0;
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    DWORD found = 0;
    for (BOOL more = Process32First(snapshot, &entry); more; more = Process32Next(snapshot, &entry))
        if (_stricmp(entry.szExeFile, image) == 0)
            found = entry.th32ProcessID;
    CloseHandle(snapshot);
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4)
        return 2;
    DWORD pid = find_process(argv[1]);
    if (pid == 0)
        return 3;
    HANDLE process = OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
    auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernelbase.dll"), "CtrlRoutine")));
    if (process == nullptr || routine == nullptr)
        return 4;
    std::string armed = std::string(argv[2]) + ".armed";
    if (std::FILE* file = std::fopen(armed.c_str(), "w"))
        std::fclose(file);
    else
        return 6;
    for (int waited = 0; GetFileAttributesA(argv[2]) == INVALID_FILE_ATTRIBUTES; ++waited) {
        if (waited > 120000)
            return 7;
        Sleep(1);
    }
    for (int i = 3; i < argc; ++i) {
        auto event = static_cast<ULONG_PTR>(std::strtoul(argv[i], nullptr, 10));
        HANDLE thread = CreateRemoteThread(process, nullptr, 0, routine, reinterpret_cast<void*>(event), 0, nullptr);
        if (thread == nullptr) {
            // A later event finds the program already ended by an earlier
            // one (on a busy machine the first can finish before the next
            // is started): nothing is left to deliver it to.
            if (i > 3 && WaitForSingleObject(process, 0) == WAIT_OBJECT_0)
                break;
            return 5;
        }
        CloseHandle(thread);
    }
    return 0;
}
