// Console service on Windows.
//
// Output: WriteFile on the standard output handle from a fixed buffer of our
// own (no stdio, nothing allocated). Whole lines only ever leave the buffer:
// at once per line when standard output is a console, otherwise when the
// program is about to wait. A console control event (Ctrl+C, Ctrl+Break, the
// window closed) writes out the whole lines pending and puts the keyboard
// mode back before the default action ends the process.
//
// Keyboard: the console input itself, opened as CONIN$, never standard
// input. Keys typed while the program runs stay queued as input records
// (nothing is echoed unless someone reads the console), so the run needs no
// mode of its own except that virtual-terminal input is off: a cursor key
// must arrive as one record, not as an escape sequence of characters. The key
// read is done with processed, line and echo input off, so Ctrl+C arrives as
// the character 3, and the mode is set back right after. The key test waits
// on the input handle with no time-out (signalled while records are queued),
// then peeks a bounded batch and drops the records that can never count.
// Which records are key presses, and what code each gives, is decided in
// console_keys.cpp.
//
// With no console (a detached process, or standard handles only), the key
// test is false and the key read returns -1 at once.
#include "console.h"

#include "console_keys.h"
#include "text_format.h"

#include <windows.h>

#include <cstdarg>
#include <cstring>

namespace {

// ---- output ---------------------------------------------------------------

constexpr int out_capacity = 64 * 1024;
constexpr int out_flush_mark = out_capacity - 4096;  // room for any one line

char out_buf[out_capacity];
int out_len;                    // bytes held, whole lines or not
volatile LONG out_complete;     // end of the last whole line
volatile LONG writer;           // 1 while someone writes out the buffer
HANDLE out_handle = INVALID_HANDLE_VALUE;
HANDLE main_thread;             // the serving thread, stopped by the handler
bool out_is_console;

// ---- keyboard -------------------------------------------------------------

HANDLE conin = INVALID_HANDLE_VALUE;
DWORD saved_mode;               // as found; put back on the way out
DWORD run_mode;
DWORD read_mode;
volatile LONG mode_applied;     // the console input is in one of our modes
bool keyboard_live;

// The records the key test looks at in one call.
INPUT_RECORD peeked[key_test_batch];

// How long a writer waits for another to finish, in 1 ms steps.
constexpr int writer_wait_steps = 2000;

bool take_writer()
{
    for (int i = 0; i < writer_wait_steps; ++i) {
        if (InterlockedCompareExchange(&writer, 1, 0) == 0)
            return true;
        Sleep(1);
    }
    return false;
}

// Writes buf[from, to) to standard output; returns how far it got.
int write_out(int from, int to)
{
    while (from < to) {
        DWORD written = 0;
        if (!WriteFile(out_handle, out_buf + from, static_cast<DWORD>(to - from), &written, nullptr) ||
            written == 0)
            break;
        from += static_cast<int>(written);
    }
    return from;
}

void restore_mode()
{
    if (InterlockedExchange(&mode_applied, 0) != 0)
        SetConsoleMode(conin, saved_mode);
}

// Runs on a thread of its own while the program goes on. It keeps the
// writer for good: the process is about to end, and no line may be cut by a
// flush of the main thread. The main thread is stopped before the lines are
// written out: otherwise it would go on answering datagrams whose lines,
// published after that write, never leave.
BOOL WINAPI on_console_control(DWORD event)
{
    if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT)
        return FALSE;
    bool writer_taken = take_writer();
    if (main_thread != nullptr && SuspendThread(main_thread) != static_cast<DWORD>(-1)) {
        // The suspension takes effect by the time its context can be read.
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(main_thread, &context);
    }
    if (writer_taken)
        write_out(0, out_complete);
    restore_mode();
    return FALSE;   // the default action ends the process
}

console_event to_console_event(const INPUT_RECORD& record)
{
    console_event event{};
    event.kind = static_cast<console_event_kind>(record.EventType);
    if (record.EventType == KEY_EVENT) {
        const KEY_EVENT_RECORD& key = record.Event.KeyEvent;
        event.key_down = key.bKeyDown != FALSE;
        event.repeat_count = key.wRepeatCount;
        event.virtual_key = key.wVirtualKeyCode;
        event.scan_code = key.wVirtualScanCode;
        event.character = static_cast<std::uint16_t>(key.uChar.UnicodeChar);
        event.control_state = key.dwControlKeyState;
    }
    return event;
}

// Takes one record off the console input for the key decoder.
int read_console_event(void*, console_event* event, bool wait)
{
    if (!wait) {
        DWORD queued = 0;
        if (!GetNumberOfConsoleInputEvents(conin, &queued))
            return -1;
        if (queued == 0)
            return 0;
    }
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputW(conin, &record, 1, &got))
        return -1;
    if (got != 1)
        return wait ? -1 : 0;
    *event = to_console_event(record);
    return 1;
}

// The key test's view of the console input: records copied from its front.
int peek_console_events(void*, console_event* events, int capacity)
{
    DWORD got = 0;
    if (!PeekConsoleInputW(conin, peeked, static_cast<DWORD>(capacity), &got))
        return -1;
    for (DWORD i = 0; i < got; ++i)
        events[i] = to_console_event(peeked[i]);
    return static_cast<int>(got);
}

// Drops records the key test has looked at and found of no use.
bool drop_console_events(void*, int count)
{
    DWORD got = 0;
    return ReadConsoleInputW(conin, peeked, static_cast<DWORD>(count), &got) != FALSE;
}

} // namespace

void console_open()
{
    out_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD out_mode = 0;
    out_is_console = out_handle != nullptr && out_handle != INVALID_HANDLE_VALUE &&
                     GetConsoleMode(out_handle, &out_mode) != FALSE;

    conin = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, 0, nullptr);
    if (conin != INVALID_HANDLE_VALUE && GetConsoleMode(conin, &saved_mode)) {
        run_mode = saved_mode & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_INPUT);
        read_mode = run_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT | ENABLE_LINE_INPUT |
                                                   ENABLE_ECHO_INPUT);
        keyboard_live = true;
    } else if (conin != INVALID_HANDLE_VALUE) {
        CloseHandle(conin);
        conin = INVALID_HANDLE_VALUE;
    }
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &main_thread,
                         THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0))
        main_thread = nullptr;
    SetConsoleCtrlHandler(on_console_control, TRUE);
    if (keyboard_live && run_mode != saved_mode) {
        mode_applied = 1;
        SetConsoleMode(conin, run_mode);
    }
}

void console_close()
{
    console_flush();
    if (keyboard_live)
        restore_mode();
    keyboard_live = false;
}

void console_printf(const char* format, ...)
{
    if (out_len > out_flush_mark)
        console_flush();
    int start = out_len;
    va_list args;
    va_start(args, format);
    out_len += format_text(out_buf + out_len, out_capacity - out_len, format, args);
    va_end(args);

    // Publish the whole lines only once their bytes are in place. Every
    // format that ends a line ends with it (a line end inside one is
    // published with the next that does).
    if (out_len > start && out_buf[out_len - 1] == '\n') {
        MemoryBarrier();
        out_complete = out_len;
        if (out_is_console || out_len > out_flush_mark)
            console_flush();
    }
}

bool console_output_is_terminal()
{
    return out_is_console;
}

void console_flush()
{
    if (out_complete == 0)
        return;
    if (!take_writer())
        return;   // a control event has the output: the process is ending
    int to = out_complete;
    write_out(0, to);   // a full device or a broken pipe: the lines are lost
    // Keep the start of a line not yet finished.
    int partial = out_len - to;
    std::memmove(out_buf, out_buf + to, static_cast<size_t>(partial));
    out_len = partial;
    out_complete = 0;
    InterlockedExchange(&writer, 0);
}

int console_mark(int room)
{
    if (out_is_console)
        return -1;
    if (out_len + room > out_flush_mark)
        console_flush();
    return out_complete;
}

void console_discard(int mark)
{
    if (mark < 0 || mark > out_complete)
        return;
    out_complete = mark;   // a control event writes out no further
    MemoryBarrier();
    out_len = mark;
}

bool key_pending()
{
    if (!keyboard_live)
        return false;
    // The input handle is signalled while any record is queued. Waiting on
    // it without a time-out asks the kernel, not the console host, so a
    // datagram with no input costs no round trip to another process.
    DWORD waited = WaitForSingleObject(conin, 0);
    if (waited == WAIT_TIMEOUT)
        return false;
    int found = waited == WAIT_OBJECT_0
                    ? test_key_press(peek_console_events, drop_console_events, nullptr)
                    : -1;
    if (found < 0)
        keyboard_live = false;   // the console is gone: never ask it again
    return found == 1;
}

int read_key()
{
    console_flush();
    if (!keyboard_live)
        return -1;
    mode_applied = 1;
    SetConsoleMode(conin, read_mode);
    int key = decode_console_key(read_console_event, nullptr);
    if (run_mode != saved_mode)
        SetConsoleMode(conin, run_mode);
    else
        restore_mode();
    if (key < 0)
        keyboard_live = false;
    return key;
}
