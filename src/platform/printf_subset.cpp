// The small printf of printf_subset.h. Pure rules: no call, no state.
#include "printf_subset.h"

namespace {

// Every byte goes through here: one comparison and one store, so that a
// summary line costs a few dozen instructions, not a library call a field.
inline void put(char*& p, char* end, char c)
{
    if (p < end)
        *p++ = c;
}

void put_int(char*& p, char* end, int value)
{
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
    while (i < static_cast<int>(sizeof digits))
        put(p, end, digits[i++]);
}

} // namespace

formatted_text format_text(char* out, int room, const char* format, va_list args)
{
    char* p = out;
    const char* f = format;
    char* end = out + room;
    for (; *f != '\0'; ++f) {
        if (*f != '%') {
            put(p, end, *f);
            continue;
        }
        switch (*++f) {
        case 'd':
            put_int(p, end, va_arg(args, int));
            break;
        case 'c':
            put(p, end, static_cast<char>(va_arg(args, int)));
            break;
        case 's':
            for (const char* s = va_arg(args, const char*); *s != '\0'; ++s)
                put(p, end, *s);
            break;
        case '%':
            put(p, end, '%');
            break;
        default:
            put(p, end, '%');   // an unknown conversion is written as it stands
            --f;
            break;
        }
    }
    return {static_cast<int>(p - out), f != format && f[-1] == '\n'};
}
