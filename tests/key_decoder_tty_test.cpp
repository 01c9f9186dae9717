// The key decoder against scripted keyboard input: which code each key press
// gives, how much of the input it consumes, and how long it waits for the
// rest of a key whose bytes arrive apart.
#include "key_decoder_tty.h"

#include "case_name.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Keyboard input on a simulated clock: each byte arrives some milliseconds
// after the one before.
struct scripted_input {
    struct arrival {
        int gap_ms;
        unsigned char byte;
    };
    std::vector<arrival> script;
    std::size_t next = 0;
    long clock_ms = 0;
    long arrival_ms = 0;        // when script[next] arrives
    int longest_wait_ms = 0;    // for one byte after the first

    static int read(void* context, int timeout_ms)
    {
        auto& in = *static_cast<scripted_input*>(context);
        if (in.next == in.script.size()) {
            if (timeout_ms < 0)
                return -1;      // end of input
            in.clock_ms += timeout_ms;
            in.longest_wait_ms = std::max(in.longest_wait_ms, timeout_ms);
            return -1;
        }
        long due = in.arrival_ms + in.script[in.next].gap_ms;
        long wait = std::max(0L, due - in.clock_ms);
        if (timeout_ms >= 0 && wait > timeout_ms) {
            in.clock_ms += timeout_ms;
            in.longest_wait_ms = std::max(in.longest_wait_ms, timeout_ms);
            return -1;
        }
        in.clock_ms += wait;
        if (timeout_ms >= 0)
            in.longest_wait_ms = std::max(in.longest_wait_ms, static_cast<int>(wait));
        in.arrival_ms = due;
        return in.script[in.next++].byte;
    }
};

scripted_input together(const std::string& bytes)
{
    scripted_input in;
    for (unsigned char b : bytes)
        in.script.push_back({0, b});
    return in;
}

struct key_case {
    const char* name;
    std::string input;     // typed at once
    int key;
    std::size_t consumed;  // bytes of input the key takes
    bool utf8 = true;      // false: a terminal of one byte per character
};

const key_case key_cases[] = {
    {"letter", "q", 'q', 1},
    {"Enter is carriage return", "\r", 13, 1},
    {"Ctrl+C", "\x03", 3, 1},
    {"Tab", "\t", 9, 1},
    {"Backspace", "\x7f", 127, 1},
    {"NUL from Ctrl+Space", std::string(1, '\0'), 0, 1},
    {"lone Esc", "\x1b", 27, 1},
    {"cursor up", "\x1b[A", 0, 3},
    {"cursor key in application mode", "\x1bOA", 0, 3},
    {"F1 in SS3 form", "\x1bOP", 0, 3},
    {"F5 with parameters", "\x1b[15~", 0, 5},
    {"Shift+cursor with modifiers", "\x1b[1;2C", 0, 6},
    {"Linux console F1", "\x1b[[A", 0, 4},
    {"Alt+x", "\x1bx", 27, 2},
    {"Alt+Esc", "\x1b\x1b", 27, 2},
    {"Alt+[ alone", "\x1b[", 27, 2},
    {"Alt+O alone", "\x1bO", 27, 2},
    {"Alt+e acute", "\x1b\xc3\xa9", 27, 3},
    {"Alt+euro sign", "\x1b\xe2\x82\xac", 27, 4},
    {"two-byte UTF-8", "\xc3\xa9", 0xe9, 2},
    {"three-byte UTF-8", "\xe2\x82\xac", 0x20ac, 3},
    {"four-byte UTF-8", "\xf0\x9f\x98\x80", 0x1f600, 4},
    {"stray continuation byte", "\x80", 0x80, 1},
    // Malformed UTF-8 is no character: the key is its first byte.
    {"overlong form", "\xe0\x9f\x98", 0xe0, 3},
    {"surrogate", "\xed\xa0\x80", 0xed, 3},
    {"past U+10FFFF", "\xf4\x90\x80\x80", 0xf4, 4},
    // IUTF8 off (Latin-1): every byte is a key, and the next one is not read.
    {"Latin-1 e acute", "\xe9l", 0xe9, 1, false},
    {"Latin-1 byte that would lead UTF-8", "\xc3\xa9", 0xc3, 1, false},
    {"Latin-1 Alt+e acute", "\x1b\xe9l", 27, 2, false},
    {"Latin-1 letter", "q", 'q', 1, false},
    {"Latin-1 cursor up", "\x1b[A", 0, 3, false},
};

class DecodeKey : public ::testing::TestWithParam<key_case> {};

TEST_P(DecodeKey, GivesTheCodeAndConsumesExactlyTheKey)
{
    const auto& c = GetParam();
    // A second key, typed a moment later, must stay where it is.
    auto in = together(c.input);
    in.script.push_back({200, 'z'});
    EXPECT_EQ(decode_key(scripted_input::read, &in, c.utf8), c.key);
    EXPECT_EQ(in.next, c.consumed);
    int after = c.consumed < c.input.size() ? static_cast<unsigned char>(c.input[c.consumed]) : 'z';
    EXPECT_EQ(decode_key(scripted_input::read, &in, c.utf8), after);
}

INSTANTIATE_TEST_SUITE_P(Keys, DecodeKey, ::testing::ValuesIn(key_cases),
                         case_name{});

struct timing_case {
    const char* name;
    std::vector<scripted_input::arrival> script;
    int key;
    std::size_t consumed;
};

const timing_case timing_cases[] = {
    // A sequence split across reads but within the wait is still one key.
    {"split cursor key", {{0, 0x1b}, {30, '['}, {30, 'A'}}, 0, 3},
    {"split UTF-8", {{0, 0xc3}, {40, 0xa9}}, 0xe9, 2},
    // Esc, then a key typed well after it, is two key presses.
    {"Esc then a late bracket", {{0, 0x1b}, {200, '['}, {0, 'A'}}, 27, 1},
    // A sequence cut off part-way ends at the time-out; nothing waits for ever.
    {"cut-off CSI", {{0, 0x1b}, {0, '['}, {0, '1'}, {500, '~'}}, 0, 3},
    {"cut-off UTF-8", {{0, 0xe2}, {0, 0x82}, {500, 0xac}}, 0xe2, 2},
};

class DecodeKeyTiming : public ::testing::TestWithParam<timing_case> {};

TEST_P(DecodeKeyTiming, WaitsOnlyBrieflyForTheRestOfAKey)
{
    const auto& c = GetParam();
    scripted_input in;
    in.script = c.script;
    EXPECT_EQ(decode_key(scripted_input::read, &in, true), c.key);
    EXPECT_EQ(in.next, c.consumed);
    EXPECT_LE(in.longest_wait_ms, key_sequence_wait_ms);
}

INSTANTIATE_TEST_SUITE_P(Gaps, DecodeKeyTiming, ::testing::ValuesIn(timing_cases),
                         case_name{});

TEST(DecodeKeyEnd, NoInputGivesMinusOne)
{
    scripted_input in;
    EXPECT_EQ(decode_key(scripted_input::read, &in, true), -1);
}

TEST(DecodeKeyEnd, RunawaySequenceStopsConsuming)
{
    // Parameter bytes with no final byte: the key ends after a bounded run
    // rather than swallowing everything typed.
    auto in = together("\x1b[" + std::string(100, '1'));
    EXPECT_EQ(decode_key(scripted_input::read, &in, true), 0);
    EXPECT_LT(in.next, 40u);
}

} // namespace
