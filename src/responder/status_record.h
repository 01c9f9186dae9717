// The status record, the one source of its bytes: the responder sends it, the
// client and the bench's load generator check replies against it, and a test
// holds the dissector's copy (it is Lua) to it. Rule: change the record here
// and nowhere else; bytes from status_reply_head's end to reply_size are 0.
#pragma once

inline constexpr int reply_size = 256;

// Bytes 0 to 34 of the record; the rest are 0.
inline constexpr unsigned char status_reply_head[] = {
    0x45, 0x43, 0x00, 0x01, 0x00, 0x00, 0x00, 0x04, 0x06, 0x32, 0x01, 0x03,
    0x03, 0x00, 0x05, 0x00, 0x00, 0x3a, 0x98, 0x03, 0x00, 0x01, 0x00, 0x19,
    0x00, 0xb4, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02,
};
static_assert(sizeof status_reply_head <= reply_size);
