// Console service: formatted output to standard output, and the console
// keyboard (never standard input) for a key test and a key read.
//
// Output is kept in a fixed buffer of whole lines and written out when the
// program is about to wait (console_idle, console_flush, read_key), when the
// buffer is nearly full, at once per line when standard output is a
// terminal, and on the way out of a fatal signal. No line is ever cut.
// Nothing goes to standard error.
//
// Rule: nothing here may print anything but the lines asked for, and every
// way out of the process gives the keyboard its mode back.
//
// The keyboard and the start and end of the run are implemented once per
// platform, chosen by CMake: console_posix.cpp (with terminal_mode_posix.cpp,
// signals_posix.cpp and line_output_posix.cpp, sharing tty_posix.h) or
// console_win.cpp. The output half (console_printf, console_flush,
// console_mark, console_discard, console_output_is_terminal) is
// line_output.cpp, the same on both, over the platform's write primitives.
#pragma once

// Takes over the console keyboard for the run: the keyboard mode in which one
// key press is seen at once without echo, and the handlers that give the
// previous mode back on every way out. Call once, before any other call here.
void console_open();

// Writes out every pending line and gives the keyboard its previous mode
// back. Call once, at the end of the run.
void console_close();

// printf-style output to standard output. Understands %d (signed 32-bit),
// %c (one byte, written unchanged, NUL included), %s and %%.
void console_printf(const char* format, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;

// True when standard output is a terminal (a console on Windows), where bytes
// of a line could act as control sequences. Decided once, by console_open.
bool console_output_is_terminal();

// Writes out every whole line held so far. Call before waiting for anything.
void console_flush();

// Lines that may be taken back. console_mark(room) returns where the lines
// held so far end, after making sure that the next room bytes of lines will
// stay held until console_flush or read_key (it writes out what is held
// first when the buffer lacks that room). console_discard(mark) then drops
// every line printed after mark. Returns -1 when each line leaves at once
// (standard output is a terminal): then nothing can be taken back.
int console_mark(int room);
void console_discard(int mark);

// Call when nothing is left to do and the caller is about to block: writes
// out every whole line and, while a background job, looks by the clock
// whether the program is now the terminal's foreground job (taking the
// keyboard in the run mode if it has just become it; never touching the
// terminal while a background job). Returns how long the caller may block
// before calling it again, in milliseconds: -1 for no limit (the foreground
// job, or no terminal at all), or a short time while a background job, so
// that a later `fg` is noticed. In front it makes no call but the write.
int console_idle();

// The words for the person at the console keyboard should it turn out to be
// there but unusable (a system call it needs refused, as a seccomp filter
// does): the run then goes on as with no keyboard, and the key test writes
// the words once, to the terminal itself, never to standard output. Call
// before the first key test.
void console_keyboard_note(const char* text);

// True when a key press is waiting on the console keyboard. Never waits and
// never consumes the key. False when there is no console keyboard.
bool key_pending();

// Waits for one key press, consumes it whole, and returns its code: the
// character (Enter 13, Esc 27, Ctrl+C 3), the code point of a non-ASCII
// character, or 0 for a function or cursor key. Pending output is written out
// first. Returns -1 at once when there is no console keyboard, and -1 when
// the keyboard goes away while waiting.
int read_key();
