#include "console_keys.h"

namespace {

// Virtual-key codes of the keys that yield no character but still count.
constexpr std::uint16_t vk_escape = 0x1b;
constexpr std::uint16_t vk_page_up = 0x21;
constexpr std::uint16_t vk_down = 0x28;         // Page Up .. Down: 0x21 to 0x28
constexpr std::uint16_t vk_insert = 0x2d;
constexpr std::uint16_t vk_delete = 0x2e;
constexpr std::uint16_t vk_f1 = 0x70;
constexpr std::uint16_t vk_f24 = 0x87;

// Key-ups and other keys a character's second half may come with.
constexpr int max_events_between_halves = 8;

bool is_function_or_cursor_key(std::uint16_t vk)
{
    return (vk >= vk_page_up && vk <= vk_down) || vk == vk_insert || vk == vk_delete ||
           (vk >= vk_f1 && vk <= vk_f24);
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
    if (event.kind != console_event_kind::key || !event.key_down)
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

int decode_console_key(console_event_source next, void* context)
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
    // key-up or two; a first half left alone is returned as it is.
    for (int i = 0; i < max_events_between_halves; ++i) {
        if (next(context, &event, false) != 1)
            break;
        if (!is_key_press(event))
            continue;
        if (is_low_surrogate(event.character))
            return 0x10000 + ((code - 0xd800) << 10) + (event.character - 0xdc00);
        break;
    }
    return code;
}
