// The terminal key decoder of key_decoder_tty.h. Pure rules over the bytes
// its source gives: no call, no state.
#include "key_decoder_tty.h"

namespace {

constexpr int esc = 0x1b;

// Longest escape sequence consumed; a runaway stream of parameter bytes
// ends the key here rather than swallowing input for ever.
constexpr int max_sequence_bytes = 32;

int decode_utf8(int lead, key_byte_source next, void* context);

// A byte that may follow ESC as the start of an escape sequence; anything
// else after ESC was typed with Alt.
bool starts_sequence(int b)
{
    return b == '[' || b == 'O';
}

int decode_escape(key_byte_source next, void* context, bool utf8)
{
    int b = next(context, key_sequence_wait_ms);
    if (b < 0)
        return esc;                             // a lone Esc
    if (!starts_sequence(b)) {
        // Alt+key: the key is consumed whole with its ESC, a UTF-8
        // character included, so none of it is left for the shell.
        if (b >= 0x80 && utf8)
            decode_utf8(b, next, context);
        return esc;
    }
    int first = b;
    b = next(context, key_sequence_wait_ms);
    if (b < 0)
        return esc;                             // Alt+[ or Alt+O alone
    if (first == 'O')                           // SS3: this byte ends it
        return 0;
    if (b == '[') {                             // Linux console F1..F5: ESC [ [ x
        next(context, key_sequence_wait_ms);
        return 0;
    }
    // CSI: parameter and intermediate bytes up to a final byte 0x40..0x7E.
    for (int count = 0; b >= 0 && count < max_sequence_bytes; ++count) {
        if (b >= 0x40 && b <= 0x7e)
            break;
        b = next(context, key_sequence_wait_ms);
    }
    return 0;
}

int decode_utf8(int lead, key_byte_source next, void* context)
{
    int more;
    int code;
    if (lead >= 0xc2 && lead <= 0xdf) {
        more = 1;
        code = lead & 0x1f;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        more = 2;
        code = lead & 0x0f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        more = 3;
        code = lead & 0x07;
    } else {
        return lead;                            // not a lead byte
    }
    for (int i = 0; i < more; ++i) {
        int b = next(context, key_sequence_wait_ms);
        if (b < 0x80 || b > 0xbf)
            return lead;                        // cut short or malformed
        code = (code << 6) | (b & 0x3f);
    }
    // An overlong form, a surrogate or a value past U+10FFFF is no character.
    constexpr int shortest[] = {0, 0x80, 0x800, 0x10000};
    if (code < shortest[more] || (code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)
        return lead;
    return code;
}

} // namespace

int decode_key(key_byte_source next, void* context, bool utf8)
{
    int b = next(context, -1);
    if (b < 0)
        return -1;
    if (b == esc)
        return decode_escape(next, context, utf8);
    if (b >= 0x80 && utf8)
        return decode_utf8(b, next, context);
    return b;
}
