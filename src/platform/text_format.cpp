/*
 * Expands a format string into a bounded buffer through a sink that every piece of output passes.
 * Literal text is copied in runs: run marks where the pending one starts, and it is flushed at
 * each % and at the end.
 */
#include "text_format.h"

#include <cstring>

namespace {

struct sink {
    char* out;
    int room;
    int length = 0;

    void put(const char* text, int count)
    {
        if (count > room - length)
            count = room - length;
        std::memcpy(out + length, text, static_cast<size_t>(count));
        length += count;
    }
};

void put_int(sink& to, int value)
{
    // The longest value, -2147483648, takes 11 characters; digits are filled in from the end,
    // lowest first.
    char digits[12];
    int i = sizeof digits;
    // Negate in unsigned arithmetic: -2147483648 has no positive int.
    unsigned magnitude = value < 0 ? 0u - static_cast<unsigned>(value) : static_cast<unsigned>(value);
    do {
        digits[--i] = static_cast<char>('0' + magnitude % 10);
        magnitude /= 10;
    } while (magnitude != 0);
    if (value < 0)
        digits[--i] = '-';
    to.put(digits + i, static_cast<int>(sizeof digits) - i);
}

} // namespace

int format_text(char* out, int room, const char* format, va_list args)
{
    sink to{out, room};
    const char* run = format;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%')
            continue;
        to.put(run, static_cast<int>(p - run));
        switch (*++p) {
        case 'd':
            put_int(to, va_arg(args, int));
            break;
        case 'c': {
            char c = static_cast<char>(va_arg(args, int));
            to.put(&c, 1);
            break;
        }
        case 's': {
            const char* s = va_arg(args, const char*);
            to.put(s, static_cast<int>(std::strlen(s)));
            break;
        }
        case '%':
            to.put("%", 1);
            break;
        // Stepping back makes run restart at the unknown letter: %x gives % and then x, and a %
        // ending the format leaves p before the NUL.
        default:
            --p;   // an unknown conversion is written as it stands
            to.put("%", 1);
            break;
        }
        run = p + 1;
    }
    to.put(run, static_cast<int>(std::strlen(run)));
    return to.length;
}

int last_line_end(const char* buf, int from, int to)
{
    // Without a newline in the range the result is from; "ab\ncd" with 0 and 5 gives 3.
    while (to > from && buf[to - 1] != '\n')
        --to;
    return to;
}
