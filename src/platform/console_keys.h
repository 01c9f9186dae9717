// Turns Windows console input events into key presses and key codes.
//
// The console keyboard delivers input records: key-downs and key-ups with a
// virtual-key code and the character they yield, and also mouse, window,
// menu and focus events. Only some key-downs are key presses for the
// responder.
//
// Rule: free of any Windows header and of any call, so that the rules are
// built and checked on every platform against recorded events; the console
// itself (console_win.cpp) hands them its records.
#pragma once

#include <cstdint>

// The input record types, with the console's own numbers.
enum class console_event_kind : std::uint16_t {
    key = 0x0001,
    mouse = 0x0002,
    window = 0x0004,
    menu = 0x0008,
    focus = 0x0010,
};

// One console input record; the key fields mean something only for a key
// event.
struct console_event {
    console_event_kind kind;
    bool key_down;
    std::uint16_t repeat_count;
    std::uint16_t virtual_key;
    std::uint16_t scan_code;
    std::uint16_t character;      // UTF-16 code unit, 0 when the key yields none
    std::uint32_t control_state;  // Shift, Ctrl, Alt, lock and enhanced-key bits
};

// True for a key-down that yields a character, is Esc (some consoles give it
// no character), or is a function or cursor key, and for the Alt key-up that
// carries a character composed on the keypad (Alt+0233). Shift, Ctrl, Alt, the
// lock and Windows keys alone, the keypad digits typed with Alt held (with
// Num Lock on or off), other key-ups and every other kind of event are not
// key presses.
bool is_key_press(const console_event& event);

// The index of the first key press among count events, or -1.
int find_key_press(const console_event* events, int count);

// The key test between datagrams looks at no more records than this per call.
inline constexpr int key_test_batch = 64;

// Copies up to capacity records from the front of the console input without
// taking them; returns how many, or -1 when the input cannot be read.
using console_event_peek = int (*)(void* context, console_event* events, int capacity);

// Takes count records off the front of the console input; false on failure.
using console_event_drop = bool (*)(void* context, int count);

// The key test: 1 when a key press is among the first key_test_batch records
// (it is not consumed), 0 when none is, -1 when the input cannot be read.
// When none is, every record looked at is dropped: records that never count
// (key-ups, lone modifiers, focus, mouse, menu, window) must not pile up in
// front of a later key press. One call looks at key_test_batch records at
// most, so a key press behind a longer run of them is found by a later call.
int test_key_press(console_event_peek peek, console_event_drop drop, void* context);

// Takes the next event off the console input: wait says whether to wait for
// one. Returns 1 with *event filled, 0 when none is queued (only without
// wait), -1 when the console input cannot be read.
using console_event_source = int (*)(void* context, console_event* event, bool wait);

// Consumes events up to and including the next key press and returns its
// code: the character it yields (Enter 13, Esc 27 with or without a
// character, Ctrl+C 3, a character composed with Alt and the keypad), the
// code point of a character outside the Basic Multilingual Plane (its two
// halves come as two key presses and are taken together), or 0 for a
// function or cursor key. Events before the key press are dropped; nothing
// after it is taken: a first half with no second half behind it (peeked, not
// taken) counts alone, as its own code. Returns -1 when the input cannot be
// read.
int decode_console_key(console_event_source next, console_event_peek peek, void* context);
