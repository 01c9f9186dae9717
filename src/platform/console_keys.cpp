// The console key rules of console_keys.h: which records are key presses,
// what code each gives, and the key test's bounded look. Pure rules: no
// call, no state but the key test's buffer, built on every platform.
#include "console_keys.h"

namespace {

// Virtual-key codes of the keys that yield no character but still count.
constexpr std::uint16_t vk_clear = 0x0c;        // keypad 5 with Num Lock off
constexpr std::uint16_t vk_menu = 0x12;         // Alt
constexpr std::uint16_t vk_escape = 0x1b;
constexpr std::uint16_t vk_page_up = 0x21;
constexpr std::uint16_t vk_down = 0x28;         // Page Up .. Down: 0x21 to 0x28
constexpr std::uint16_t vk_insert = 0x2d;
constexpr std::uint16_t vk_delete = 0x2e;
constexpr std::uint16_t vk_numpad0 = 0x60;
constexpr std::uint16_t vk_numpad9 = 0x69;
constexpr std::uint16_t vk_f1 = 0x70;
constexpr std::uint16_t vk_f24 = 0x87;

// Control key state bits.
constexpr std::uint32_t alt_pressed = 0x0001 | 0x0002;   // right or left Alt
constexpr std::uint32_t enhanced_key = 0x0100;           // not on the keypad

// Records a character's second half may come behind (key-ups mostly).
constexpr int max_events_between_halves = 8;

bool is_function_or_cursor_key(std::uint16_t vk)
{
    return (vk >= vk_page_up && vk <= vk_down) || vk == vk_insert || vk == vk_delete ||
           (vk >= vk_f1 && vk <= vk_f24);
}

// A keypad key typed with Alt held: a digit of a character code being
// composed (Alt+0233 gives é), never a key of its own. With Num Lock off the
// keypad's digits arrive as cursor keys, told from the cursor block's own by
// carrying no enhanced-key bit.
bool is_alt_numpad_digit(const console_event& event)
{
    if ((event.control_state & alt_pressed) == 0)
        return false;
    std::uint16_t vk = event.virtual_key;
    if (vk >= vk_numpad0 && vk <= vk_numpad9)
        return true;
    bool keypad_cursor = (vk >= vk_page_up && vk <= vk_down) || vk == vk_insert || vk == vk_clear;
    return keypad_cursor && (event.control_state & enhanced_key) == 0;
}

bool is_high_surrogate(int unit)
{
    return unit >= 0xd800 && unit <= 0xdbff;
}

bool is_low_surrogate(int unit)
{
    return unit >= 0xdc00 && unit <= 0xdfff;
}

} // namespace

bool is_key_press(const console_event& event)
{
    if (event.kind != console_event_kind::key)
        return false;
    // The character composed with Alt and the keypad comes on the Alt key-up.
    if (!event.key_down)
        return event.virtual_key == vk_menu && event.character != 0;
    if (is_alt_numpad_digit(event))
        return false;
    return event.character != 0 || event.virtual_key == vk_escape ||
           is_function_or_cursor_key(event.virtual_key);
}

namespace {

// The code of a key press: Esc is 27 even when its record carries no
// character, as some consoles deliver it.
int key_code(const console_event& event)
{
    if (event.character == 0 && event.virtual_key == vk_escape)
        return 27;
    return event.character;
}

} // namespace

int find_key_press(const console_event* events, int count)
{
    for (int i = 0; i < count; ++i)
        if (is_key_press(events[i]))
            return i;
    return -1;
}

int test_key_press(console_event_peek peek, console_event_drop drop, void* context)
{
    static console_event batch[key_test_batch];
    int count = peek(context, batch, key_test_batch);
    if (count < 0)
        return -1;
    if (find_key_press(batch, count) >= 0)
        return 1;
    // Records are only ever added at the back, and only the key read takes
    // them: the count peeked is exactly the records looked at.
    if (count > 0 && !drop(context, count))
        return -1;
    return 0;
}

int decode_console_key(console_event_source next, console_event_peek peek, void* context)
{
    console_event event{};
    do {
        if (next(context, &event, true) != 1)
            return -1;
    } while (!is_key_press(event));

    int code = key_code(event);
    if (!is_high_surrogate(code))
        return code;
    // The second half is already queued with the first, after at most a
    // key-up or two. It is only looked at until found: a first half left
    // alone is returned as it is, and the key after it stays queued.
    console_event ahead[max_events_between_halves];
    int count = peek(context, ahead, max_events_between_halves);
    int at = find_key_press(ahead, count < 0 ? 0 : count);
    if (at < 0 || !is_low_surrogate(ahead[at].character))
        return code;
    for (int i = 0; i <= at; ++i)
        if (next(context, &event, false) != 1)
            return code;
    return 0x10000 + ((code - 0xd800) << 10) + (ahead[at].character - 0xdc00);
}
