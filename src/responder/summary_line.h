// The summary line of the datagram in hand: its first three bytes, " - ",
// and the big-endian 32-bit number at offset 93 in signed decimal. Rule: on
// a terminal each tag byte that is not printable ASCII is shown as cat -v
// shows it; anywhere else the bytes go out as they are. The room a line may
// take is computed from the formats themselves: lines held for taking back
// (batch_bookkeeping.h) rely on it. Relies on console.h for the output.
#pragma once

// The formats of the line, on a terminal (the tag in its visible form, as
// %s) and elsewhere, and its end, written as a second piece.
inline constexpr char summary_format_visible[] = "%s - %d";
inline constexpr char summary_format_raw[] = "%c%c%c - %d";
inline constexpr char summary_line_end[] = "\n";

// The longest a tag takes in its visible form: three bytes of at most 4
// ("M-^[").
inline constexpr int visible_tag_longest = 3 * 4;

// The most bytes format can give: a %c one, a %d 11 (-2147483648), a %s
// longest_s, %% one, and every other byte itself.
constexpr int summary_longest(const char* format, int longest_s)
{
    int n = 0;
    for (const char* p = format; *p != '\0'; ++p) {
        if (*p != '%') {
            ++n;
            continue;
        }
        ++p;
        n += *p == 'd' ? 11 : *p == 's' ? longest_s : 1;
    }
    return n;
}

// Output room for one summary line, its end included.
inline constexpr int summary_line_room =
    (summary_longest(summary_format_visible, visible_tag_longest) >
             summary_longest(summary_format_raw, 0)
         ? summary_longest(summary_format_visible, visible_tag_longest)
         : summary_longest(summary_format_raw, 0)) +
    summary_longest(summary_line_end, 0);
static_assert(summary_line_room >= summary_longest(summary_format_raw, 0) + 1 &&
                  summary_line_room >= summary_longest(summary_format_visible, visible_tag_longest) + 1,
              "a summary line must fit the room held for it");

// Prints the summary line of the datagram in hand.
void print_request_summary();
