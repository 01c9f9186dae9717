// The reply: the fixed 256-byte status record, sent to the sender of each
// datagram summarised, except where a reply would start an exchange of
// replies that never ends. Rule: a datagram's reply goes only once its line
// is in the output, and a failed send's error line comes right after its own
// datagram's line. Relies on batch_bookkeeping.h to send a batch's replies
// together and status_record.h for the bytes.
#pragma once

// Fills reply_buffer with the status reply.
void build_status_reply();

// Answers the datagram in hand: its reply goes with the others of the batch
// once the last one has its line, or at once where lines leave at once.
// Returns false when a send failed and the run must end.
bool send_status_reply();

// Sends the replies of the datagrams summarised and not yet answered, except
// to a datagram that is the status reply itself, that comes from the port of
// a service that answers every datagram, or from no address: any of them
// would start an exchange of replies that never ends, or answer no one. A
// failed send prints its line right after its datagram's summary line: the
// lines after it are taken back, and those datagrams are taken again (the
// reply's destination was at fault, or the reply could not be taken in
// time: returns true) or never (our own socket failed: returns false).
bool send_replies();
