// The request as the protocol lays it out, and the reply: whether it is the
// status record, and its hex dump.
#pragma once

#include "settings.h"
#include "status_record.h"

#include <cstdint>

// Fixed buffers: the request as built and the reply as received.
extern unsigned char request[max_datagram];
extern unsigned char reply[65536];

// Lays out the request in `request`: the tag at offset 0, the number
// big-endian at offset 93, every other byte 0. Sent cut to the size asked.
void build_request(const char* tag, std::uint32_t number);

// Prints data as xxd shows it: rows of 16 bytes, their offset, eight groups
// of two bytes in hexadecimal, then the printable characters ('.' for the
// others).
void print_hex_dump(const unsigned char* data, int size);

// Empty when the first size bytes of `reply` are the status record; else
// where they differ, e.g. "byte 0x22 is 03, not 02". The text lasts until
// the next call.
const char* difference(int size);
