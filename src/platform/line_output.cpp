// Line output over the platform's write primitive; see line_output.h.
//
// The buffer is written by one thread. A fatal event reaches it either as a
// signal handler on that same thread (Linux) or on a thread of its own
// (Windows): `writer` tells who may write, and a flush under way is asked to
// stop at a line end rather than interrupted in the middle of one.
#include "console.h"
#include "line_output.h"
#include "text_format.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

// Small enough that the pages it touches under a flood add little to the
// resident size; a write per 12 KiB of lines costs nothing next to the two
// calls per datagram.
constexpr int out_capacity = 16 * 1024;
constexpr int out_flush_mark = out_capacity - 4096;  // room for any one line

enum : int { writer_free, writer_flush, writer_emergency };

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<long long>::is_always_lock_free);

char out_buf[out_capacity];
// Where the lines in out_buf end: ends_line[i] is set when a line ends
// right before out_buf[i]. Known from the formats, never from the bytes: a
// tag may hold a line end byte of its own, in the middle of its line.
bool ends_line[out_capacity + 1];
int out_len;                          // bytes held, whole lines or not
std::atomic<int> out_complete;        // end of the last whole line
std::atomic<int> out_written;         // lines before this are done with
std::atomic<int> writer{writer_free};
std::atomic<int> stop_requested;
std::atomic<long long> stop_deadline;
out_sink sink = out_sink::other;
// The last byte that reached standard output was not a line end: a write
// was cut short and the next one failed (a disk that filled up).
bool output_mid_line;
// The rest of that line, in out_buf, kept to be written first next time.
int rest_from = -1;
int rest_to;

bool stopping()
{
    return stop_requested.load(std::memory_order_acquire) != 0;
}

bool past_deadline()
{
    return out_clock_ms() >= stop_deadline.load(std::memory_order_relaxed);
}

bool at_line_start(int i)
{
    return i == 0 || ends_line[i];
}

// End of the line that out_buf[from] belongs to (to is a line end).
int line_end(int from, int to)
{
    for (int i = from + 1; i < to; ++i)
        if (ends_line[i])
            return i;
    return to;
}

// End of the next piece to write from out_buf[from]: to a pipe, as many
// whole lines as one atomic write takes (a longer line alone); otherwise
// everything, or just the rest of the line in hand once asked to stop.
int piece_end(int from, int to, bool finish_line_only)
{
    if (sink == out_sink::pipe) {
        int limit = from + out_pipe_atomic < to ? from + out_pipe_atomic : to;
        for (int i = limit; i > from; --i)
            if (ends_line[i])
                return i;
        return line_end(from, to);
    }
    return finish_line_only ? line_end(from, to) : to;
}

// End of the last line in out_buf[from, to) that ends within room bytes of
// from, or from when the first line does not.
int fitting_end(int from, int to, long long room)
{
    int limit = room < to - from ? from + static_cast<int>(room) : to;
    for (int i = limit; i > from; --i)
        if (ends_line[i])
            return i;
    return from;
}

// Writes the whole lines in out_buf[out_written, to). A flush (not
// emergency) returns false when asked to stop, at a line end; an emergency
// gives up at the deadline. Lines that cannot be written are skipped.
bool write_lines(int to, bool emergency)
{
    int from = out_written.load(std::memory_order_relaxed);
    while (from < to) {
        bool stop = !emergency && stopping();
        if (stop && at_line_start(from))
            return false;
        if ((emergency || stop) && past_deadline())
            break;   // whatever the reader does: the rest is lost
        int end = piece_end(from, to, stop);
        long long room = out_room();
        if (room >= 0 && end - from > room) {
            // A line that would cross the file's size limit is not begun:
            // it and the lines after it are lost, whole.
            end = fitting_end(from, end, room);
            if (end == from)
                break;
        }
        int r = out_write(out_buf + from, end - from);
        if (r > 0) {
            from += r;
            output_mid_line = !ends_line[from];
            out_written.store(from, std::memory_order_release);
        } else if (r == out_again) {
            long long left = stop_deadline.load(std::memory_order_relaxed) - out_clock_ms();
            out_wait(emergency || stop ? static_cast<int>(left < 0 ? 0 : left) : -1);
        } else if (r == out_failed) {
            // A full device or a reader gone: the lines are lost, but a line
            // already begun there is finished first when it takes bytes
            // again, so that no line is left cut or run into the next.
            if (output_mid_line && !emergency) {
                rest_from = from;
                rest_to = line_end(from, to);
            }
            break;
        }
        // out_interrupted: go round, to see whether to stop.
    }
    out_written.store(to, std::memory_order_release);
    return true;
}

} // namespace

void line_output_open(out_sink kind)
{
    sink = kind;
    out_limit_open();
}

bool line_output_is_terminal()
{
    return sink == out_sink::terminal;
}

void line_output_request_stop(long long deadline_ms)
{
    if (!stopping()) {
        stop_deadline.store(deadline_ms, std::memory_order_relaxed);
        stop_requested.store(1, std::memory_order_release);
    }
}

bool line_output_claim(long long deadline_ms, bool can_wait)
{
    line_output_request_stop(deadline_ms);
    for (;;) {
        int expected = writer_free;
        if (writer.compare_exchange_strong(expected, writer_emergency))
            return true;
        if (expected == writer_emergency)
            return true;   // claimed already, on the way out
        if (!can_wait || past_deadline())
            return false;
        out_pause();
    }
}

void line_output_write_held()
{
    write_lines(out_complete.load(std::memory_order_acquire), true);
}

bool line_output_emergency(long long deadline_ms, bool can_wait)
{
    if (!line_output_claim(deadline_ms, can_wait))
        return false;
    line_output_write_held();
    return true;
}

bool console_output_is_terminal()
{
    return line_output_is_terminal();
}

void console_printf(const char* format, ...)
{
    if (out_len > out_flush_mark)
        console_flush();
    int start = out_len;
    va_list args;
    va_start(args, format);
    formatted_text text = format_text(out_buf + out_len, out_capacity - out_len, format, args);
    va_end(args);
    out_len += text.length;

    // Every format that ends a line ends with it; a line end byte that an
    // argument brings (a tag's) is no line end.
    bool ends = text.length > 0 && text.ends_line;
    for (int i = start + 1; i < out_len; ++i)
        ends_line[i] = false;
    ends_line[out_len] = ends;
    // Publish the whole lines only once their bytes are in place.
    if (ends) {
        out_complete.store(out_len, std::memory_order_release);
        if (sink == out_sink::terminal || out_len > out_flush_mark)
            console_flush();
    }
}

void console_flush()
{
    int to = out_complete.load(std::memory_order_relaxed);
    if (to == out_written.load(std::memory_order_relaxed) || stopping())
        return;
    int expected = writer_free;
    if (!writer.compare_exchange_strong(expected, writer_flush))
        return;   // an emergency has the output: the process is ending
    if (!write_lines(to, false)) {
        writer.store(writer_free, std::memory_order_release);
        out_flush_stopped();
        return;
    }
    // Keep the rest of a line cut short, and the start of a line not yet
    // finished.
    int rest = 0;
    if (rest_from >= 0) {
        rest = rest_to - rest_from;
        std::memmove(out_buf, out_buf + rest_from, static_cast<size_t>(rest));
        std::memmove(ends_line + 1, ends_line + rest_from + 1, static_cast<size_t>(rest));
        rest_from = -1;
    }
    int partial = out_len - to;
    std::memmove(out_buf + rest, out_buf + to, static_cast<size_t>(partial));
    std::memmove(ends_line + rest + 1, ends_line + to + 1, static_cast<size_t>(partial));
    out_len = rest + partial;
    out_complete.store(rest, std::memory_order_relaxed);
    out_written.store(0, std::memory_order_relaxed);
    writer.store(writer_free, std::memory_order_release);
    // A stop asked for after the last look is acted on now.
    if (stopping())
        out_flush_stopped();
}

int console_mark(int room)
{
    if (sink == out_sink::terminal)
        return -1;
    if (out_len + room > out_flush_mark)
        console_flush();
    return out_complete.load(std::memory_order_relaxed);
}

void console_discard(int mark)
{
    // Lines already written cannot be taken back; none are while the room
    // asked for lasts.
    if (mark < out_written.load(std::memory_order_relaxed) ||
        mark > out_complete.load(std::memory_order_relaxed))
        return;
    out_complete.store(mark, std::memory_order_release);   // a fatal event looks no further
    out_len = mark;
}
