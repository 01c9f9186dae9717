// The console service on Windows (console.h), and the line output's
// primitives there (line_output.h).
//
// Output: WriteFile on the standard output handle, through the shared line
// output (line_output.cpp). A console control event (Ctrl+C, Ctrl+Break, the
// window closed, logoff, shutdown) runs on a thread of its own: it puts the
// keyboard mode back, lets a flush under way finish its current line and
// writes out the whole lines still held, all within 2 s however stalled the
// reader, before the default action ends the process.
//
// Keyboard: the console input itself, opened as CONIN$, never standard
// input. The run needs no mode of its own except that virtual-terminal input
// is off (a cursor key must arrive as one record, not as an escape
// sequence); the key read is done with processed, line and echo input off,
// so Ctrl+C arrives as 3, and the mode is set back right after. The key test
// waits on the input handle with no time-out (signalled while records are
// queued), then peeks a bounded batch and drops the records that can never
// count (console_keys.h decides which).
//
// Rules: the console input mode is put back on every way out, before
// anything that can wait; only the first control event writes the lines
// (way_out.h). With no console, or a console that has no window
// (CREATE_NO_WINDOW), there is no keyboard: its mode is never touched, the
// key test is false and the key read returns -1 at once.
//
// Relies on the Win32 console and thread calls alone.
#include "console.h"

#include "console_keys.h"
#include "line_output.h"
#include "way_out.h"

#include <windows.h>

namespace {

// How long a console control event may spend on the lines still held, from
// its start: waiting for a flush under way to finish its line, then the
// writes. A write still blocked on a stalled reader then is given up.
constexpr int emergency_write_ms = 2000;
// How much longer a second control event waits for the first to be done.
constexpr int second_event_grace_ms = 500;

// Standard output, for the line output's primitives.
HANDLE out_handle = INVALID_HANDLE_VALUE;

// The way out of a console control event. The held lines are written on a
// thread made at start for that alone, so that the control event's thread
// can give a blocked write up at the deadline (CancelSynchronousIo) and end
// the process whatever the reader does. Made at start: nothing needs
// creating while the process ends.
struct {
    HANDLE main_thread;     // the serving thread, stopped by the handler
    HANDLE writer_thread;
    HANDLE write_start;     // set by the control event: write the held lines
    HANDLE write_done;      // set by the writer thread once they are out
} ending;

// The console keyboard.
struct {
    HANDLE conin = INVALID_HANDLE_VALUE;
    DWORD saved_mode;           // as found; put back on the way out
    DWORD run_mode;
    DWORD read_mode;
    volatile LONG mode_applied; // the console input is in one of our modes
    bool live;
    INPUT_RECORD peeked[key_test_batch];   // the records one key test looks at
} keyboard;

void restore_mode()
{
    if (InterlockedExchange(&keyboard.mode_applied, 0) != 0)
        SetConsoleMode(keyboard.conin, keyboard.saved_mode);
}

DWORD WINAPI write_held_lines(void*)
{
    if (WaitForSingleObject(ending.write_start, INFINITE) == WAIT_OBJECT_0)
        line_output_write_held();
    SetEvent(ending.write_done);
    return 0;
}

DWORD ms_until(long long deadline)
{
    long long left = deadline - out_clock_ms();
    return left > 0 ? static_cast<DWORD>(left) : 0;
}

// Runs on a thread of its own while the program goes on. The console input
// mode is put back first, before anything that can block. The main thread
// is stopped before the lines are written out: otherwise it would go on
// answering datagrams whose lines, published after that write, never leave.
// Only the first event writes them; one that comes meanwhile waits for it
// (way_out.h), so that its default action cannot end the process under that
// write.
BOOL WINAPI on_console_control(DWORD event)
{
    switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
        break;
    default:
        return FALSE;
    }
    long long deadline = out_clock_ms() + emergency_write_ms;
    if (!way_out_take()) {
        way_out_wait(deadline + second_event_grace_ms);
        return FALSE;
    }
    restore_mode();
    bool claimed = line_output_claim(deadline, true);
    if (ending.main_thread != nullptr && SuspendThread(ending.main_thread) != static_cast<DWORD>(-1)) {
        // The suspension takes effect by the time its context can be read.
        CONTEXT context{};
        context.ContextFlags = CONTEXT_CONTROL;
        GetThreadContext(ending.main_thread, &context);
    }
    if (claimed && ending.writer_thread != nullptr) {
        SetEvent(ending.write_start);
        if (WaitForSingleObject(ending.write_done, ms_until(deadline)) != WAIT_OBJECT_0)
            CancelSynchronousIo(ending.writer_thread);   // a reader that does not read
    } else if (claimed) {
        line_output_write_held();   // no thread to spare: bounded between writes only
    }
    way_out_done();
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
        if (!GetNumberOfConsoleInputEvents(keyboard.conin, &queued))
            return -1;
        if (queued == 0)
            return 0;
    }
    INPUT_RECORD record;
    DWORD got = 0;
    if (!ReadConsoleInputW(keyboard.conin, &record, 1, &got))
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
    if (!PeekConsoleInputW(keyboard.conin, keyboard.peeked, static_cast<DWORD>(capacity), &got))
        return -1;
    for (DWORD i = 0; i < got; ++i)
        events[i] = to_console_event(keyboard.peeked[i]);
    return static_cast<int>(got);
}

// Drops records the key test has looked at and found of no use.
bool drop_console_events(void*, int count)
{
    DWORD got = 0;
    return ReadConsoleInputW(keyboard.conin, keyboard.peeked, static_cast<DWORD>(count), &got) != FALSE;
}

} // namespace

// ---- the line output's primitives ---------------------------------------------

int out_pipe_atomic()
{
    return 4096;   // the default pipe buffer
}

int out_write(const char* data, int len)
{
    DWORD written = 0;
    if (out_handle == nullptr || out_handle == INVALID_HANDLE_VALUE ||
        !WriteFile(out_handle, data, static_cast<DWORD>(len), &written, nullptr) || written == 0)
        return out_failed;   // a full device or a broken pipe: the lines are lost
    return static_cast<int>(written);
}

void out_wait(int)
{
    // Standard output handles block: out_write never reports out_again.
}

long long out_clock_ms()
{
    return static_cast<long long>(GetTickCount64());
}

void out_pause()
{
    Sleep(1);
}

void out_flush_stopped()
{
    // The control event's thread writes the rest; the process is ending.
}

// ---- console.h ----------------------------------------------------------------

void console_open()
{
    out_handle = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD out_mode = 0;
    bool valid = out_handle != nullptr && out_handle != INVALID_HANDLE_VALUE;
    if (valid && GetConsoleMode(out_handle, &out_mode))
        line_output_open(out_sink::terminal);
    else if (valid && GetFileType(out_handle) == FILE_TYPE_PIPE)
        line_output_open(out_sink::pipe);
    else
        line_output_open(out_sink::other);

    // No window, no keyboard: the console's input mode is not touched either.
    if (GetConsoleWindow() != nullptr)
        keyboard.conin = CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                     nullptr);
    if (keyboard.conin != INVALID_HANDLE_VALUE && GetConsoleMode(keyboard.conin, &keyboard.saved_mode)) {
        keyboard.run_mode = keyboard.saved_mode & ~static_cast<DWORD>(ENABLE_VIRTUAL_TERMINAL_INPUT);
        keyboard.read_mode = keyboard.run_mode & ~static_cast<DWORD>(ENABLE_PROCESSED_INPUT |
                                                                     ENABLE_LINE_INPUT |
                                                                     ENABLE_ECHO_INPUT);
        keyboard.live = true;
    } else if (keyboard.conin != INVALID_HANDLE_VALUE) {
        CloseHandle(keyboard.conin);
        keyboard.conin = INVALID_HANDLE_VALUE;
    }
    if (!DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &ending.main_thread,
                         THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, 0))
        ending.main_thread = nullptr;
    ending.write_start = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    ending.write_done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (ending.write_start != nullptr && ending.write_done != nullptr)
        ending.writer_thread = CreateThread(nullptr, 64 * 1024, write_held_lines, nullptr,
                                     STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    SetConsoleCtrlHandler(on_console_control, TRUE);
    if (keyboard.live && keyboard.run_mode != keyboard.saved_mode) {
        keyboard.mode_applied = 1;
        SetConsoleMode(keyboard.conin, keyboard.run_mode);
    }
}

void console_close()
{
    console_flush();
    if (keyboard.live)
        restore_mode();
    keyboard.live = false;
}

int console_idle()
{
    console_flush();
    return -1;
}

void console_keyboard_note(const char*)
{
    // No console call here is refused by the system as a filter would:
    // a console that fails is gone, and says nothing.
}

bool key_pending()
{
    if (!keyboard.live)
        return false;
    // The input handle is signalled while any record is queued. Waiting on
    // it without a time-out asks the kernel, not the console host, so a
    // datagram with no input costs no round trip to another process.
    DWORD waited = WaitForSingleObject(keyboard.conin, 0);
    if (waited == WAIT_TIMEOUT)
        return false;
    int found = waited == WAIT_OBJECT_0
                    ? test_key_press(peek_console_events, drop_console_events, nullptr)
                    : -1;
    if (found < 0)
        keyboard.live = false;   // the console is gone: never ask it again
    return found == 1;
}

int read_key()
{
    console_flush();
    if (!keyboard.live)
        return -1;
    keyboard.mode_applied = 1;
    SetConsoleMode(keyboard.conin, keyboard.read_mode);
    int key = decode_console_key(read_console_event, peek_console_events, nullptr);
    if (keyboard.run_mode != keyboard.saved_mode)
        SetConsoleMode(keyboard.conin, keyboard.run_mode);
    else
        restore_mode();
    if (key < 0)
        keyboard.live = false;
    return key;
}
