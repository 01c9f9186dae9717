// The small printf the console output needs, into a caller's fixed buffer.
//
// Rule: no locale, no allocation, no call, so that it may run anywhere the
// line output runs; a 0 byte through %c is written like any other.
#pragma once

#include <cstdarg>

struct formatted_text {
    int length;        // bytes written
    bool ends_line;    // the format (not an argument) ends with a line end
};

// Formats into out[0, room); what does not fit is dropped. Understands %d
// (signed 32-bit), %c (one byte, unchanged, NUL included), %s and %%; any
// other conversion is written as it stands.
formatted_text format_text(char* out, int room, const char* format, va_list args);
