// The key decoder against any terminal input: arbitrary bytes arriving with
// arbitrary gaps between them.
//
// Input: pairs of (gap, byte). The byte arrives gap milliseconds after the
// one before it, on a simulated clock. The byte source waits on that clock
// exactly as long as the decoder asks and no longer.
//
// Checked for every key the stream breaks into:
// - the decoder asks to wait without limit only for a key's first byte, and
//   for every later byte at most key_sequence_wait_ms;
// - after the source said "nothing" (time-out or end of input) the decoder
//   asks no more: the key ends there;
// - a key is a bounded number of bytes;
// - every key that consumed a byte gives a key code (0 to 0x10FFFF), and -1
//   comes only when the stream is used up without a byte read;
// - the code matches the bytes: a plain byte is itself, a lone Esc is 27, a
//   multi-byte character is exactly the UTF-8 encoding of its code point;
//   on a terminal of one byte per character (an input of odd length) every
//   byte from 0x80 up is a key by itself.
// The bytes are copied to a buffer of exactly their size, so that a read past
// them is an AddressSanitizer report.
#include "key_decoder_tty.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace {

// Longest key the decoder may take, in bytes: Esc, '[', and a bounded run of
// parameter bytes up to the final byte.
constexpr int max_key_bytes = 40;

struct stream {
    const std::uint8_t* bytes;
    const std::uint8_t* gaps;
    std::size_t size;
    std::size_t next = 0;         // index of the next byte not yet consumed
    long now_ms = 0;              // the simulated clock
    long arrival_ms = 0;          // arrival of bytes[next]
    int calls = 0;                // calls within the current key
    bool said_nothing = false;    // the source returned -1 within this key
};

// Names the broken property on standard error before the crash report.
#define check(condition) \
    ((condition) ? (void)0 : (std::fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #condition), std::abort()))

int next_byte(void* context, int timeout_ms)
{
    auto& s = *static_cast<stream*>(context);
    check(!s.said_nothing);                       // the key ended at the -1
    check(s.calls == 0 ? timeout_ms == -1
                       : timeout_ms >= 0 && timeout_ms <= key_sequence_wait_ms);
    ++s.calls;
    check(s.calls <= max_key_bytes + 1);
    if (s.next == s.size) {                       // end of input
        s.said_nothing = true;
        return -1;
    }
    if (timeout_ms >= 0 && s.arrival_ms > s.now_ms + timeout_ms) {
        s.now_ms += timeout_ms;                   // timed out
        s.said_nothing = true;
        return -1;
    }
    if (s.arrival_ms > s.now_ms)
        s.now_ms = s.arrival_ms;
    int b = s.bytes[s.next++];
    if (s.next < s.size)
        s.arrival_ms += s.gaps[s.next];
    return b;
}

// The UTF-8 encoding of a code point from 0x80 up.
std::size_t utf8_encode(int code, std::uint8_t* out)
{
    if (code < 0x800) {
        out[0] = static_cast<std::uint8_t>(0xc0 | code >> 6);
        out[1] = static_cast<std::uint8_t>(0x80 | (code & 0x3f));
        return 2;
    }
    if (code < 0x10000) {
        out[0] = static_cast<std::uint8_t>(0xe0 | code >> 12);
        out[1] = static_cast<std::uint8_t>(0x80 | (code >> 6 & 0x3f));
        out[2] = static_cast<std::uint8_t>(0x80 | (code & 0x3f));
        return 3;
    }
    out[0] = static_cast<std::uint8_t>(0xf0 | code >> 18);
    out[1] = static_cast<std::uint8_t>(0x80 | (code >> 12 & 0x3f));
    out[2] = static_cast<std::uint8_t>(0x80 | (code >> 6 & 0x3f));
    out[3] = static_cast<std::uint8_t>(0x80 | (code & 0x3f));
    return 4;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t n = size / 2;
    bool utf8 = size % 2 == 0;
    auto bytes = std::make_unique<std::uint8_t[]>(n);
    auto gaps = std::make_unique<std::uint8_t[]>(n);
    for (std::size_t i = 0; i < n; ++i) {
        gaps[i] = data[2 * i];
        bytes[i] = data[2 * i + 1];
    }
    stream s{bytes.get(), gaps.get(), n};
    if (n > 0)
        s.arrival_ms = gaps[0];

    for (;;) {
        std::size_t first = s.next;
        s.calls = 0;
        s.said_nothing = false;
        int key = decode_key(next_byte, &s, utf8);
        std::size_t used = s.next - first;
        if (key < 0) {
            check(key == -1 && used == 0 && s.next == n);
            break;
        }
        check(used >= 1 && used <= max_key_bytes);
        check(key <= 0x10ffff);

        int lead = bytes[first];
        if (lead != 0x1b && lead < 0x80)
            check(key == lead && used == 1);
        if (lead == 0x1b && used == 1)
            check(key == 0x1b);
        if (key == 0)
            check(lead == 0 || lead == 0x1b);
        if (lead >= 0x80 && !utf8)
            check(key == lead && used == 1);
        if (lead >= 0x80 && key != lead) {
            // A character: the bytes taken are its UTF-8 encoding, the
            // shortest one, and it is no surrogate.
            std::uint8_t encoded[4];
            check(key >= 0x80 && !(key >= 0xd800 && key <= 0xdfff));
            std::size_t length = utf8_encode(key, encoded);
            check(length == used && std::memcmp(encoded, bytes.get() + first, used) == 0);
        }
    }
    return 0;
}
