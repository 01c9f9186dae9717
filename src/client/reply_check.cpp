// The request laid out, and the reply checked byte for byte against the
// status record the responder sends (status_record.h).
#include "reply_check.h"

#include "status_record.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int number_offset = 93;

} // namespace

unsigned char request[max_datagram];
unsigned char reply[65536];

void build_request(const char* tag, std::uint32_t number)
{
    std::memset(request, 0, sizeof request);
    std::memcpy(request, tag, std::strlen(tag));
    request[number_offset] = static_cast<unsigned char>(number >> 24);
    request[number_offset + 1] = static_cast<unsigned char>(number >> 16);
    request[number_offset + 2] = static_cast<unsigned char>(number >> 8);
    request[number_offset + 3] = static_cast<unsigned char>(number);
}

void print_hex_dump(const unsigned char* data, int size)
{
    for (int row = 0; row < size; row += 16) {
        std::printf("%08x: ", row);
        for (int i = 0; i < 16; ++i) {
            if (row + i < size)
                std::printf("%02x", data[row + i]);
            else
                std::fputs("  ", stdout);
            if (i % 2 == 1)
                std::fputc(' ', stdout);
        }
        std::fputc(' ', stdout);
        for (int i = 0; i < 16 && row + i < size; ++i) {
            unsigned char c = data[row + i];
            std::fputc(c >= 0x20 && c < 0x7f ? c : '.', stdout);
        }
        std::fputc('\n', stdout);
    }
}

const char* difference(int size)
{
    static char text[64];
    if (size != reply_size) {
        std::snprintf(text, sizeof text, "the reply has %d bytes", size);
        return text;
    }
    for (int i = 0; i < reply_size; ++i) {
        unsigned char expected = i < static_cast<int>(sizeof status_reply_head) ? status_reply_head[i] : 0;
        if (reply[i] != expected) {
            std::snprintf(text, sizeof text, "byte 0x%02x is %02x, not %02x", i, reply[i], expected);
            return text;
        }
    }
    return "";
}
