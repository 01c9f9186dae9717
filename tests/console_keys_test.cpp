// The Windows console keyboard rules, checked against input records as a
// console delivers them: which records are key presses, what code a key press
// gives, and how much of the input one key read takes.
#include "console_keys.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <utility>
#include <vector>

namespace {

constexpr std::uint32_t right_alt = 0x0001;
constexpr std::uint32_t left_alt = 0x0002;
constexpr std::uint32_t left_ctrl = 0x0008;
constexpr std::uint32_t shift = 0x0010;
constexpr std::uint32_t num_lock = 0x0020;
constexpr std::uint32_t enhanced = 0x0100;

console_event down(std::uint16_t vk, std::uint16_t scan, std::uint16_t character, std::uint32_t state = 0)
{
    return {console_event_kind::key, true, 1, vk, scan, character, state};
}

console_event up(std::uint16_t vk, std::uint16_t scan, std::uint16_t character, std::uint32_t state = 0)
{
    return {console_event_kind::key, false, 1, vk, scan, character, state};
}

console_event other(console_event_kind kind)
{
    return {kind, false, 0, 0, 0, 0, 0};
}

// Alt held while keypad keys (virtual key, scan code) are typed, then let go:
// the console gives the character composed on the Alt key-up.
std::vector<console_event> alt_numpad(std::vector<std::pair<std::uint16_t, std::uint16_t>> keys,
                                      std::uint32_t locks, std::uint16_t character)
{
    std::vector<console_event> events{down(0x12, 0x38, 0, left_alt | locks)};
    for (auto [vk, scan] : keys) {
        events.push_back(down(vk, scan, 0, left_alt | locks));
        events.push_back(up(vk, scan, 0, left_alt | locks));
    }
    events.push_back(up(0x12, 0x38, character, locks));
    return events;
}

// Records queued for a key read; past the end the console input is gone.
struct recorded_input {
    std::vector<console_event> events;
    std::size_t next = 0;
};

int take_recorded(void* context, console_event* event, bool wait)
{
    auto* input = static_cast<recorded_input*>(context);
    if (input->next == input->events.size())
        return wait ? -1 : 0;
    *event = input->events[input->next++];
    return 1;
}

int peek_recorded(void* context, console_event* events, int capacity)
{
    auto* input = static_cast<recorded_input*>(context);
    int count = std::min(capacity, static_cast<int>(input->events.size() - input->next));
    std::copy_n(input->events.begin() + static_cast<std::ptrdiff_t>(input->next), count, events);
    return count;
}

int read_recorded(recorded_input& input)
{
    return decode_console_key(take_recorded, peek_recorded, &input);
}

struct key_case {
    const char* name;
    console_event event;
    bool press;
    int code;   // when press
};

TEST(ConsoleKeys, EachRecordCountsOrNotAndGivesItsCode)
{
    const key_case cases[] = {
        {"letter", down(0x41, 0x1e, 'a'), true, 'a'},
        {"shifted letter", down(0x41, 0x1e, 'A', shift), true, 'A'},
        {"digit", down(0x31, 0x02, '1'), true, '1'},
        {"Space", down(0x20, 0x39, ' '), true, ' '},
        {"Enter", down(0x0d, 0x1c, 13), true, 13},
        {"keypad Enter", down(0x0d, 0x1c, 13, enhanced), true, 13},
        {"Esc", down(0x1b, 0x01, 27), true, 27},
        {"Esc with no character", down(0x1b, 0x01, 0), true, 27},
        {"Tab", down(0x09, 0x0f, 9), true, 9},
        {"Backspace", down(0x08, 0x0e, 8), true, 8},
        {"Ctrl+C with processed input off", down(0x43, 0x2e, 3, left_ctrl), true, 3},
        {"Alt+x keeps its character", down(0x58, 0x2d, 'x', left_alt), true, 'x'},
        {"AltGr+E gives the euro sign", down(0x45, 0x12, 0x20ac, right_alt | left_ctrl), true, 0x20ac},
        {"non-ASCII letter", down(0xde, 0x28, 0xe9), true, 0xe9},
        {"keypad digit", down(0x65, 0x4c, '5', num_lock), true, '5'},
        {"F1", down(0x70, 0x3b, 0), true, 0},
        {"F12", down(0x7b, 0x58, 0), true, 0},
        {"Shift+F5", down(0x74, 0x3f, 0, shift), true, 0},
        {"Up", down(0x26, 0x48, 0, enhanced), true, 0},
        {"Left", down(0x25, 0x4b, 0, enhanced), true, 0},
        {"Home", down(0x24, 0x47, 0, enhanced), true, 0},
        {"End", down(0x23, 0x4f, 0, enhanced), true, 0},
        {"Page Up", down(0x21, 0x49, 0, enhanced), true, 0},
        {"Page Down", down(0x22, 0x51, 0, enhanced), true, 0},
        {"Insert", down(0x2d, 0x52, 0, enhanced), true, 0},
        {"Delete", down(0x2e, 0x53, 0, enhanced), true, 0},
        {"keypad Up with Num Lock off", down(0x26, 0x48, 0), true, 0},
        {"Shift alone", down(0x10, 0x2a, 0, shift), false, 0},
        {"right Ctrl alone", down(0x11, 0x1d, 0, left_ctrl | enhanced), false, 0},
        {"Alt alone", down(0x12, 0x38, 0, left_alt), false, 0},
        {"Caps Lock", down(0x14, 0x3a, 0), false, 0},
        {"Num Lock", down(0x90, 0x45, 0, enhanced), false, 0},
        {"Windows key", down(0x5b, 0x5b, 0, enhanced), false, 0},
        {"keypad 5 with Num Lock off", down(0x0c, 0x4c, 0), false, 0},
        {"Alt+keypad 0, Num Lock on", down(0x60, 0x52, 0, left_alt | num_lock), false, 0},
        {"Alt+keypad 2, Num Lock off", down(0x28, 0x50, 0, left_alt), false, 0},
        {"Alt+keypad 5, Num Lock off", down(0x0c, 0x4c, 0, left_alt), false, 0},
        {"Alt+keypad 0, Num Lock off", down(0x2d, 0x52, 0, left_alt), false, 0},
        {"Alt+Down of the cursor block", down(0x28, 0x50, 0, left_alt | enhanced), true, 0},
        {"Alt key-up with a composed character", up(0x12, 0x38, 0xe9, num_lock), true, 0xe9},
        {"Alt key-up alone", up(0x12, 0x38, 0, 0), false, 0},
        {"key-up of a letter", up(0x41, 0x1e, 'a'), false, 0},
        {"key-up of F1", up(0x70, 0x3b, 0), false, 0},
        {"mouse", other(console_event_kind::mouse), false, 0},
        {"window size", other(console_event_kind::window), false, 0},
        {"menu", other(console_event_kind::menu), false, 0},
        {"focus", other(console_event_kind::focus), false, 0},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_key_press(c.event), c.press) << c.name;
        if (!c.press)
            continue;
        recorded_input input{{c.event}};
        EXPECT_EQ(read_recorded(input), c.code) << c.name;
    }
}

// What the key test sees: only a key press counts, wherever it sits behind
// records that do not.
TEST(ConsoleKeys, KeyTestLooksPastRecordsThatDoNotCount)
{
    const console_event focus = other(console_event_kind::focus);
    const console_event mouse = other(console_event_kind::mouse);
    const console_event shift_down = down(0x10, 0x2a, 0, shift);
    const console_event shift_up = up(0x10, 0x2a, 0);

    EXPECT_EQ(find_key_press(nullptr, 0), -1);
    const console_event idle[] = {focus, mouse, shift_down, shift_up, up(0x0d, 0x1c, 13),
                                  other(console_event_kind::window)};
    EXPECT_EQ(find_key_press(idle, 6), -1);
    const console_event behind[] = {focus, mouse, shift_down, down(0x41, 0x1e, 'A', shift)};
    EXPECT_EQ(find_key_press(behind, 4), 3);
    const console_event cursor_behind[] = {up(0x41, 0x1e, 'a'), down(0x28, 0x50, 0, enhanced)};
    EXPECT_EQ(find_key_press(cursor_behind, 2), 1);
}

// The console input as the key test sees it between datagrams: records at the
// front can be peeked and dropped, and each peek is counted.
struct queued_input {
    std::deque<console_event> events;
    int looked_at = 0;   // records handed out by peeks so far
};

int peek_queued(void* context, console_event* events, int capacity)
{
    auto* input = static_cast<queued_input*>(context);
    int count = std::min(capacity, static_cast<int>(input->events.size()));
    std::copy_n(input->events.begin(), count, events);
    input->looked_at += count;
    return count;
}

bool drop_queued(void* context, int count)
{
    auto* input = static_cast<queued_input*>(context);
    input->events.erase(input->events.begin(), input->events.begin() + count);
    return true;
}

// A long run of records that never count (window switches add focus records,
// a mouse over the window adds many more) must neither hide a key press for
// ever nor make one key test cost more than a bounded batch of records.
TEST(ConsoleKeys, KeyTestGetsPastLongRunsOfRecordsThatNeverCount)
{
    const console_event focus = other(console_event_kind::focus);
    const console_event mouse = other(console_event_kind::mouse);
    const console_event menu = other(console_event_kind::menu);
    const console_event window = other(console_event_kind::window);
    const console_event ctrl_down = down(0x11, 0x1d, 0, left_ctrl);
    const console_event a_up = up(0x41, 0x1e, 'a');
    const console_event key = down(0x51, 0x10, 'q');

    struct run_case {
        const char* name;
        std::vector<console_event> pattern;   // repeated in front of the key
        int length;
    };
    const run_case cases[] = {
        {"none", {focus}, 0},
        {"one batch less one", {focus}, key_test_batch - 1},
        {"exactly one batch", {mouse}, key_test_batch},
        {"1000 focus records", {focus}, 1000},
        {"mouse, menu and focus", {mouse, menu, focus}, 700},
        {"key-ups, lone Ctrl and window sizes", {a_up, ctrl_down, window}, 3 * key_test_batch},
    };
    for (const auto& c : cases) {
        queued_input input;
        for (int i = 0; i < c.length; ++i)
            input.events.push_back(c.pattern[static_cast<std::size_t>(i) % c.pattern.size()]);
        input.events.push_back(key);
        input.events.push_back(up(0x51, 0x10, 'q'));

        int calls = 0;
        int found = 0;
        int most_looked_at = 0;   // records looked at by one call
        while (found == 0 && calls < 10000) {
            input.looked_at = 0;
            found = test_key_press(peek_queued, drop_queued, &input);
            most_looked_at = std::max(most_looked_at, input.looked_at);
            ++calls;
        }
        ASSERT_EQ(found, 1) << c.name;
        EXPECT_LE(most_looked_at, key_test_batch) << c.name;
        EXPECT_EQ(calls, c.length / key_test_batch + 1) << c.name << ": one call per full batch";
        // Never consumed: the key is still queued, with only the part of the
        // run that its own batch held still in front of it.
        ASSERT_EQ(static_cast<int>(input.events.size()), c.length % key_test_batch + 2) << c.name;
        EXPECT_EQ(test_key_press(peek_queued, drop_queued, &input), 1) << c.name << ": asked again";
        recorded_input rest{{input.events.begin(), input.events.end()}};
        EXPECT_EQ(read_recorded(rest), 'q') << c.name;
    }
}

// With no key press queued, the records looked at are dropped, so that they
// cost nothing on the next test, and the test says so.
TEST(ConsoleKeys, KeyTestDropsRecordsThatNeverCount)
{
    queued_input input;
    for (int i = 0; i < 2 * key_test_batch + 5; ++i)
        input.events.push_back(other(i % 2 ? console_event_kind::focus : console_event_kind::mouse));
    const int looked_at[] = {key_test_batch, key_test_batch, 5, 0};
    for (int expected : looked_at) {
        input.looked_at = 0;
        EXPECT_EQ(test_key_press(peek_queued, drop_queued, &input), 0);
        EXPECT_EQ(input.looked_at, expected);
    }
    EXPECT_TRUE(input.events.empty());
}

// A key read takes the records up to its key press and no further, so that no
// second code is left for another read.
TEST(ConsoleKeys, KeyReadTakesOneWholeKeyPress)
{
    struct read_case {
        const char* name;
        std::vector<console_event> events;
        std::vector<int> codes;   // successive reads, -1 once the input is gone
        std::size_t left;         // records still queued after them
    };
    const read_case cases[] = {
        {"Shift+A then its key-ups stay",
         {down(0x10, 0x2a, 0, shift), down(0x41, 0x1e, 'A', shift), up(0x41, 0x1e, 'A', shift),
          up(0x10, 0x2a, 0)},
         {'A'},
         2},
        {"cursor key gives one 0, then the next key",
         {down(0x26, 0x48, 0, enhanced), up(0x26, 0x48, 0, enhanced), down(0x0d, 0x1c, 13)},
         {0, 13},
         0},
        {"held key: one record with a repeat count is one key",
         {{console_event_kind::key, true, 3, 0x41, 0x1e, 'a', 0}},
         {'a', -1},
         0},
        {"mouse and focus ahead of the key are dropped",
         {other(console_event_kind::mouse), other(console_event_kind::focus), down(0x1b, 0x01, 27)},
         {27},
         0},
        {"Ctrl, then Ctrl+C",
         {down(0x11, 0x1d, 0, left_ctrl), down(0x43, 0x2e, 3, left_ctrl)},
         {3},
         0},
        {"character outside the BMP: both halves, one code",
         {down(0xe7, 0, 0xd83d), up(0xe7, 0, 0xd83d), down(0xe7, 0, 0xde00), up(0xe7, 0, 0xde00)},
         {0x1f600},
         1},
        {"first half alone is returned as it is",
         {down(0xe7, 0, 0xd83d)},
         {0xd83d, -1},
         0},
        {"first half alone leaves the next key queued",
         {down(0xe7, 0, 0xd83d), up(0xe7, 0, 0xd83d), down(0x41, 0x1e, 'a'), up(0x41, 0x1e, 'a')},
         {0xd83d, 'a'},
         1},
        {"Alt+0233 with Num Lock on is one key, its Alt key-up",
         alt_numpad({{0x60, 0x52}, {0x62, 0x50}, {0x63, 0x51}, {0x63, 0x51}}, num_lock, 0xe9),
         {0xe9, -1},
         0},
        {"Alt+0233 with Num Lock off: the digits are no cursor keys",
         alt_numpad({{0x2d, 0x52}, {0x28, 0x50}, {0x22, 0x51}, {0x22, 0x51}}, 0, 0xe9),
         {0xe9, -1},
         0},
        {"nothing but non-keys, then the input goes",
         {other(console_event_kind::focus), up(0x41, 0x1e, 'a')},
         {-1},
         0},
    };
    for (const auto& c : cases) {
        recorded_input input{c.events};
        for (int code : c.codes)
            EXPECT_EQ(read_recorded(input), code) << c.name;
        EXPECT_EQ(input.events.size() - input.next, c.left) << c.name;
    }
}

} // namespace
