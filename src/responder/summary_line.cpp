// The summary line: the tag's three bytes, " - ", the number at offset 93.
// Rule: computed unsigned, shown signed (0x80000000 and up print negative);
// on a terminal no tag byte may reach it raw unless it is printable ASCII.
// Relies on the intake having cleared what a short datagram does not reach.
#include "summary_line.h"

#include "console.h"
#include "batch_bookkeeping.h"
#include "request_intake.h"
#include "responder.h"

#include <cstdint>

namespace {

// Writes byte c as cat -v shows it: printable ASCII as it is, control bytes
// as ^ and a letter (^@ for 0, ^? for 127), and bytes from 128 on as M- and
// the form of c - 128. Returns the end of what it wrote, at most 4 bytes.
char* put_visible(char* p, unsigned char c)
{
    if (c >= 0x80) {
        *p++ = 'M';
        *p++ = '-';
        c = static_cast<unsigned char>(c - 0x80);
    }
    if (c < 0x20 || c == 0x7F) {
        *p++ = '^';
        *p++ = static_cast<char>(c ^ 0x40);
    } else {
        *p++ = static_cast<char>(c);
    }
    return p;
}

} // namespace

void print_request_summary()
{
    const unsigned char* request = requests.head[batch_in_hand()];
    std::uint32_t number = std::uint32_t{request[93]} << 24 | std::uint32_t{request[94]} << 16 |
                           std::uint32_t{request[95]} << 8 | std::uint32_t{request[96]};
    if (tags_shown_visibly) {
        char tag[visible_tag_longest + 1];
        char* end = put_visible(put_visible(put_visible(tag, request[0]), request[1]), request[2]);
        *end = '\0';
        console_printf(summary_format_visible, tag, static_cast<std::int32_t>(number));
    } else {
        console_printf(summary_format_raw, request[0], request[1], request[2],
                       static_cast<std::int32_t>(number));
    }
    console_printf(summary_line_end);
    batch_line_printed();
}
