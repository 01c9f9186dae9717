// Test tool for the console keyboard tests under wine: puts console input
// records into the console input, as a keyboard would, for the records no
// terminal byte makes (Alt and the keypad, a lone half of a character), and
// shows the records left there afterwards.
//
//   console_records feed FILE   waits for FILE to appear, then writes the
//                               records it lists, all at once, deletes it
//                               and ends;
//   console_records left        prints "left=" and every record queued, and
//                               takes them off the input.
//
// A record in FILE is one line: "d" (key-down) or "u" (key-up), then the
// virtual-key code, scan code, UTF-16 character and control key state, in
// hexadecimal. A record left is shown as "+" or "-" (down or up) and its
// character in hexadecimal, or "vk" and its virtual-key code when it has no
// character; other records as "*"; nothing between them ("-62+61-61"): a
// console on a terminal may draw spaces as cursor moves.
#include <windows.h>

#include <cstdio>
#include <cstring>

namespace {

HANDLE open_input()
{
    return CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

int feed(HANDLE input, const char* path)
{
    std::FILE* file = nullptr;
    for (int waited = 0; (file = std::fopen(path, "r")) == nullptr; waited += 10) {
        if (waited > 120000)
            return 4;
        Sleep(10);
    }
    INPUT_RECORD records[256];
    DWORD count = 0;
    char kind;
    unsigned vk, scan, character, state;
    while (count < 256 && std::fscanf(file, " %c %x %x %x %x", &kind, &vk, &scan, &character, &state) == 5) {
        INPUT_RECORD& r = records[count++];
        r = {};
        r.EventType = KEY_EVENT;
        r.Event.KeyEvent.bKeyDown = kind == 'd';
        r.Event.KeyEvent.wRepeatCount = 1;
        r.Event.KeyEvent.wVirtualKeyCode = static_cast<WORD>(vk);
        r.Event.KeyEvent.wVirtualScanCode = static_cast<WORD>(scan);
        r.Event.KeyEvent.uChar.UnicodeChar = static_cast<WCHAR>(character);
        r.Event.KeyEvent.dwControlKeyState = state;
    }
    std::fclose(file);
    DWORD written = 0;
    if (!WriteConsoleInputW(input, records, count, &written) || written != count)
        return 5;
    std::remove(path);
    return 0;
}

int left(HANDLE input)
{
    std::printf("left=");
    DWORD queued = 0;
    while (GetNumberOfConsoleInputEvents(input, &queued) && queued > 0) {
        INPUT_RECORD r;
        DWORD got = 0;
        if (!ReadConsoleInputW(input, &r, 1, &got) || got != 1)
            break;
        if (r.EventType != KEY_EVENT) {
            std::printf("*");
            continue;
        }
        const KEY_EVENT_RECORD& key = r.Event.KeyEvent;
        std::printf(key.bKeyDown ? "+" : "-");
        if (key.uChar.UnicodeChar != 0)
            std::printf("%x", static_cast<unsigned>(key.uChar.UnicodeChar));
        else
            std::printf("vk%x", static_cast<unsigned>(key.wVirtualKeyCode));
    }
    std::printf("\n");
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    HANDLE input = open_input();
    if (input == INVALID_HANDLE_VALUE)
        return 1;
    if (argc == 3 && std::strcmp(argv[1], "feed") == 0)
        return feed(input, argv[2]);
    if (argc == 2 && std::strcmp(argv[1], "left") == 0)
        return left(input);
    return 2;
}
