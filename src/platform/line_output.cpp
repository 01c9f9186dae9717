// Line output, the same on every platform (line_output.h, and the output
// half of console.h): a fixed buffer of whole lines over the platform's
// write primitives.
//
// Rule: only whole lines ever leave the buffer. The buffer is filled by one
// thread; a fatal event reaches it either as a signal handler on that same
// thread (POSIX) or on a thread of its own (Windows), so `control.writer`
// tells who may write, and a flush under way is asked to stop at a line end
// rather than interrupted in the middle of one. Nothing here may allocate
// or take a lock.
//
// Relies on the primitives declared at the end of line_output.h and on
// lock-free atomics.
#include "console.h"
#include "line_output.h"
#include "printf_subset.h"

#include <atomic>
#include <cstdarg>
#include <cstring>

namespace {

// Small enough that the pages it touches under a flood add little to the
// resident size (docs/design.md, "Lines, keys and the calls of one datagram").
constexpr int out_capacity = 16 * 1024;
constexpr int out_flush_mark = out_capacity - 4096;  // room for any one line

enum : int { writer_free, writer_flush, writer_emergency };

static_assert(std::atomic<int>::is_always_lock_free);
static_assert(std::atomic<long long>::is_always_lock_free);

// The lines held, and how far they are written.
struct {
    char buf[out_capacity];
    // Where the lines in buf end: ends_line[i] is set when a line ends right
    // before buf[i]. Known from the formats, never from the bytes: a tag may
    // hold a line end byte of its own, in the middle of its line.
    bool ends_line[out_capacity + 1];
    int len;                        // bytes held, whole lines or not
    std::atomic<int> complete;      // end of the last whole line
    std::atomic<int> written;       // lines before this are done with
    // The last byte that reached standard output was not a line end: a
    // write was cut short and the next one failed (a disk that filled up).
    bool mid_line;
    // The rest of that line, in buf, kept to be written first next time.
    int rest_from = -1;
    int rest_to;
} lines;

// Who may write (a flush, or the way out of a fatal event), and the way
// out's request that a flush under way stop at a line end.
struct {
    std::atomic<int> writer{writer_free};
    std::atomic<int> stop_requested;
    std::atomic<long long> stop_deadline;
} control;

out_sink sink = out_sink::other;

bool stopping()
{
    return control.stop_requested.load(std::memory_order_acquire) != 0;
}

bool past_deadline()
{
    return out_clock_ms() >= control.stop_deadline.load(std::memory_order_relaxed);
}

bool at_line_start(int i)
{
    return i == 0 || lines.ends_line[i];
}

// End of the line that lines.buf[from] belongs to (to is a line end).
int line_end(int from, int to)
{
    for (int i = from + 1; i < to; ++i)
        if (lines.ends_line[i])
            return i;
    return to;
}

// End of the next piece to write from lines.buf[from]: to a pipe, as many
// whole lines as one atomic write takes (a longer line alone); otherwise
// everything, or just the rest of the line in hand once asked to stop.
int piece_end(int from, int to, bool finish_line_only)
{
    if (sink == out_sink::pipe) {
        int limit = from + out_pipe_atomic() < to ? from + out_pipe_atomic() : to;
        for (int i = limit; i > from; --i)
            if (lines.ends_line[i])
                return i;
        return line_end(from, to);
    }
    return finish_line_only ? line_end(from, to) : to;
}

// End of the last line in lines.buf[from, to) that ends within room bytes of
// from, or from when the first line does not.
int fitting_end(int from, int to, long long room)
{
    int limit = room < to - from ? from + static_cast<int>(room) : to;
    for (int i = limit; i > from; --i)
        if (lines.ends_line[i])
            return i;
    return from;
}

// Writes the whole lines in lines.buf[lines.written, to). A flush (not
// emergency) returns false when asked to stop, at a line end; an emergency
// gives up at the deadline. Lines that cannot be written are skipped.
bool write_lines(int to, bool emergency)
{
    int from = lines.written.load(std::memory_order_relaxed);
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
        int r = out_write(lines.buf + from, end - from);
        if (r > 0) {
            from += r;
            lines.mid_line = !lines.ends_line[from];
            lines.written.store(from, std::memory_order_release);
        } else if (r == out_again) {
            long long left = control.stop_deadline.load(std::memory_order_relaxed) - out_clock_ms();
            out_wait(emergency || stop ? static_cast<int>(left < 0 ? 0 : left) : -1);
        } else if (r == out_failed) {
            // A full device or a reader gone: the lines are lost, but a line
            // already begun there is finished first when it takes bytes
            // again, so that no line is left cut or run into the next.
            if (lines.mid_line && !emergency) {
                lines.rest_from = from;
                lines.rest_to = line_end(from, to);
            }
            break;
        }
        // out_interrupted: go round, to see whether to stop.
    }
    lines.written.store(to, std::memory_order_release);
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
        control.stop_deadline.store(deadline_ms, std::memory_order_relaxed);
        control.stop_requested.store(1, std::memory_order_release);
    }
}

bool line_output_claim(long long deadline_ms, bool can_wait)
{
    line_output_request_stop(deadline_ms);
    for (;;) {
        int expected = writer_free;
        if (control.writer.compare_exchange_strong(expected, writer_emergency))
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
    write_lines(lines.complete.load(std::memory_order_acquire), true);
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
    if (lines.len > out_flush_mark)
        console_flush();
    int start = lines.len;
    va_list args;
    va_start(args, format);
    formatted_text text = format_text(lines.buf + lines.len, out_capacity - lines.len, format, args);
    va_end(args);
    lines.len += text.length;

    // Every format that ends a line ends with it; a line end byte that an
    // argument brings (a tag's) is no line end.
    bool ends = text.length > 0 && text.ends_line;
    for (int i = start + 1; i < lines.len; ++i)
        lines.ends_line[i] = false;
    lines.ends_line[lines.len] = ends;
    // Publish the whole lines only once their bytes are in place.
    if (ends) {
        lines.complete.store(lines.len, std::memory_order_release);
        if (sink == out_sink::terminal || lines.len > out_flush_mark)
            console_flush();
    }
}

void console_flush()
{
    int to = lines.complete.load(std::memory_order_relaxed);
    if (to == lines.written.load(std::memory_order_relaxed) || stopping())
        return;
    int expected = writer_free;
    if (!control.writer.compare_exchange_strong(expected, writer_flush))
        return;   // an emergency has the output: the process is ending
    if (!write_lines(to, false)) {
        control.writer.store(writer_free, std::memory_order_release);
        out_flush_stopped();
        return;
    }
    // Keep the rest of a line cut short, and the start of a line not yet
    // finished.
    int rest = 0;
    if (lines.rest_from >= 0) {
        rest = lines.rest_to - lines.rest_from;
        std::memmove(lines.buf, lines.buf + lines.rest_from, static_cast<size_t>(rest));
        std::memmove(lines.ends_line + 1, lines.ends_line + lines.rest_from + 1, static_cast<size_t>(rest));
        lines.rest_from = -1;
    }
    int partial = lines.len - to;
    std::memmove(lines.buf + rest, lines.buf + to, static_cast<size_t>(partial));
    std::memmove(lines.ends_line + rest + 1, lines.ends_line + to + 1, static_cast<size_t>(partial));
    lines.len = rest + partial;
    lines.complete.store(rest, std::memory_order_relaxed);
    lines.written.store(0, std::memory_order_relaxed);
    control.writer.store(writer_free, std::memory_order_release);
    // A stop asked for after the last look is acted on now.
    if (stopping())
        out_flush_stopped();
}

int console_mark(int room)
{
    if (sink == out_sink::terminal)
        return -1;
    if (lines.len + room > out_flush_mark)
        console_flush();
    return lines.complete.load(std::memory_order_relaxed);
}

void console_discard(int mark)
{
    // Lines already written cannot be taken back; none are while the room
    // asked for lasts.
    if (mark < lines.written.load(std::memory_order_relaxed) ||
        mark > lines.complete.load(std::memory_order_relaxed))
        return;
    lines.complete.store(mark, std::memory_order_release);   // a fatal event looks no further
    lines.len = mark;
}
