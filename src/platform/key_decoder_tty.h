// Turns the bytes a terminal sends for one key press into one key code.
//
// A terminal sends most keys as one byte, but Esc, cursor and function keys
// and non-ASCII characters as several. The decoder consumes exactly one key
// press: a lone Esc is told from the start of an escape sequence only by
// waiting a short while for a following byte.
//
// Rule: free of any system header and of any call: the POSIX console feeds it
// its terminal's bytes, and tests and the fuzzer feed it bytes of their own.
// Built on every platform.
#pragma once

// How long to wait for the next byte of a key already begun, in milliseconds.
inline constexpr int key_sequence_wait_ms = 50;

// Reads the next byte of input, waiting at most timeout_ms milliseconds
// (-1: as long as it takes). Returns the byte (0 to 255), or -1 on time-out,
// end of input or error.
using key_byte_source = int (*)(void* context, int timeout_ms);

// Reads one key press from next and returns its code:
// - a single byte: its value (Enter 13, Esc 27, Ctrl+C 3);
// - ESC alone (nothing follows within key_sequence_wait_ms): 27;
// - ESC [ parameters final (final 0x40..0x7E), ESC O x, ESC [ [ x: 0;
// - ESC [ or ESC O with nothing after it (Alt+[, Alt+O): 27;
// - ESC then any other byte (Alt+key): 27, the byte consumed with it, and a
//   whole UTF-8 character when the byte begins one (Alt+e acute);
// - a UTF-8 character: its code point; a malformed one: its first byte.
// When utf8 is false (a terminal that sends one byte per character, IUTF8
// off), each byte from 0x80 up is a key of its own, that byte's value, and
// nothing after it is read; after ESC it is the whole Alt+key.
// The first byte is waited for without limit; each later byte of the same key
// at most key_sequence_wait_ms, and a sequence cut short by a time-out ends
// there. Returns -1 when the first byte cannot be read.
int decode_key(key_byte_source next, void* context, bool utf8);
