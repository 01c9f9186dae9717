// The small printf the console output needs, into a caller's fixed buffer:
// no locale, no allocation, and a 0 byte through %c is written like any other.
#pragma once

#include <cstdarg>

// Formats into out[0, room) and returns the bytes written; what does not fit
// is dropped. Understands %d (signed 32-bit), %c (one byte, unchanged, NUL
// included), %s and %%; any other conversion is written as it stands.
int format_text(char* out, int room, const char* format, va_list args);
