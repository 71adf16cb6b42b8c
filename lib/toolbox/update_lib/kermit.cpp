/*
 * Sends one file as a chain of packets in which each accepted acknowledgement triggers the next:
 * Send-Init, file name, data packets, end of file, break. Bytes from the receiver run through a
 * small state machine that collects one packet, checks it and hands it on, so replies go out, and
 * the file is read, inside the feeding call. The last packet sent is kept for retransmission until
 * it is acknowledged. A sender has to be started from Idle, and after an error in the receive
 * state machine it needs a reset before it accepts bytes again.
 */
#include "toolbox/update_lib/kermit.h"

#include <string.h>

#include "core/check.h"
#include "core/heap.h"
#include "core/log.h"

namespace {

constexpr const char* kTag = "Kermit";

constexpr uint8_t kMark = 0x01;
constexpr uint8_t kEnd = 0x0D;
constexpr uint8_t kPrefix = '#';
// Lengths announced in Send-Init, also used as limits until the receiver answers. 94 is the
// largest value that one printable character can carry, as 94 + 32 = 126, '~'. The extended limit
// is the largest for two base-95 digits: 94 * 95 + 94 = 9024.
constexpr uint32_t kDefaultMaxLength = 94;
constexpr uint32_t kDefaultMaxExtLength = 9024;
constexpr size_t kInitFields = 13;
constexpr uint8_t kSeqModulo = 64;
constexpr const char kFileName[] = "FIRMWA.RPS";
// MARK, LEN, SEQ, TYPE, LENX1, LENX2, HCHECK before the data; CHECK and END after it.
constexpr size_t kFraming = 9;

// Turns a small number into a printable character, so header fields cannot be mistaken for MARK or
// END. The argument must be at most 94 for that to hold.
constexpr uint8_t tochar(uint32_t x) {
    return uint8_t(x + 32);
}
// The result wraps for characters below 32: 0x0D gives 237, which the default length limit
// rejects.
constexpr uint8_t unchar(uint8_t c) {
    return uint8_t(c - 32);
}
// Toggles bit 6, so it is its own inverse: CR, 0x0D, becomes 'M', 0x4D, and back.
constexpr uint8_t ctl(uint8_t x) {
    return uint8_t(x ^ 64);
}
// Folds bits 6 and 7 of the sum into the low six bits, so that they count as well. For a sum of
// 0x1C5 the top pair is 3, 0x1C5 + 3 = 0x1C8, the low six bits are 8, and the check character is
// 40, '('.
constexpr uint8_t block_check(uint32_t sum) {
    return tochar((sum + ((sum & 0xC0) >> 6)) & 0x3F);
}
uint32_t sum_of(const uint8_t* bytes, size_t size) {
    uint32_t sum = 0;
    for (size_t i = 0; i < size; ++i) {
        sum += bytes[i];
    }
    return sum;
}

// A complete framed packet, which owns its buffer.
struct KermitPacket {
    uint8_t* data;
    int32_t sz;
};

// The incoming packet while it is being collected. The buffer is allocated once the length is
// known and stays null for a packet without data.
struct KermitRx {
    uint8_t* contents;
    uint8_t type;
    KermitPacketState state;
    uint8_t seq;
    uint32_t len;      // data bytes still expected
    uint32_t received; // data bytes stored
    // Running sum of LEN, SEQ, TYPE and the data; MARK and the check character itself are left
    // out.
    uint32_t sum;
    uint8_t checksum;
};

void free_packet(KermitPacket& packet) {
    if (packet.data != nullptr) {
        vPortFree(packet.data);
    }
    packet = {nullptr, 0};
}

} // namespace

struct Kermit {
    uint32_t max_packet_length;
    uint32_t max_ext_packet_length;
    // The number the next packet will carry, so the packet awaiting an answer has the one before
    // it, modulo 64.
    uint8_t seq_counter;
    KermitIo io;
    void* io_context;
    KermitRx rx;
    KermitPacket last_packet;
    KermitFileTransferState file_transfer_state;
};

namespace {

void drop_rx(Kermit* k) {
    if (k->rx.contents != nullptr) {
        vPortFree(k->rx.contents);
    }
    k->rx = {};
    // Zeroing the struct leaves the state at 0, which is the Error state, so WaitMark must be set
    // explicitly or the next byte would fail.
    k->rx.state = KermitPacketStateWaitMark;
}

// Frames `data` as one packet with the next sequence number and sends it in one call.
bool send_packet(Kermit* k, uint8_t type, const uint8_t* data, size_t size, bool extended) {
    // The limits are the receiver's once it has answered Send-Init, so an oversized field is a
    // programming error here.
    mavo_check(size <= (extended ? k->max_ext_packet_length : k->max_packet_length));
    auto* bytes = static_cast<uint8_t*>(pvPortMalloc(size + kFraming));
    size_t n = 0;
    bytes[n++] = kMark;
    // A short packet counts SEQ, TYPE and CHECK besides the data: the 13 bytes of Send-Init give
    // 16, sent as '0'. A length of zero, sent as a space, announces the extended form.
    bytes[n++] = extended ? tochar(0) : tochar(uint32_t(size) + 3);
    bytes[n++] = tochar(k->seq_counter);
    bytes[n++] = type;
    if (extended) {
        // The extended length counts the data and the final check, in base 95. For 4511 data bytes
        // it is 4512 = 47 * 95 + 47, so both characters are 'O'.
        bytes[n++] = tochar(uint32_t(size + 1) / 95);
        bytes[n++] = tochar(uint32_t(size + 1) % 95);
        // The header check covers LEN to LENX2, the five bytes after MARK. It lets the receiver
        // trust the extended length before it waits for that many bytes.
        bytes[n] = block_check(sum_of(bytes + 1, n - 1));
        ++n;
    }
    if (size > 0) {
        memcpy(bytes + n, data, size);
        n += size;
    }
    // The final check runs over everything after MARK, the header check included.
    bytes[n] = block_check(sum_of(bytes + 1, n - 1));
    ++n;
    bytes[n++] = kEnd;
    k->seq_counter = uint8_t((k->seq_counter + 1) % kSeqModulo);

    const int32_t sent = k->io.comms_send(k->io_context, bytes, n);
    // The line must take the whole packet in one call; a partial send counts as failure and the
    // packet is not kept.
    if (sent != int32_t(n)) {
        vPortFree(bytes);
        return false;
    }
    free_packet(k->last_packet);
    // The buffer changes owner here: it is not freed after sending, because a NAK needs the same
    // bytes again.
    k->last_packet = {bytes, int32_t(n)};
    return true;
}

// Prefixes control characters (7-bit and 8-bit) and DEL with '#' and their ctl() form, and
// '#' itself with '#'; returns the encoded length, at most twice `size`.
size_t encode(const uint8_t* raw, size_t size, uint8_t* out) {
    size_t n = 0;
    for (size_t i = 0; i < size; ++i) {
        const uint8_t b = raw[i];
        // The mask picks 0x00 to 0x1F and 0x80 to 0x9F. No raw MARK or END is thus left in the
        // data: 0x0D goes out as "#M" and 0x7F as "#?".
        if ((b & 0x60) == 0 || b == 0x7F) {
            out[n++] = kPrefix;
            out[n++] = ctl(b);
        } else if (b == kPrefix) {
            out[n++] = kPrefix;
            out[n++] = kPrefix;
        } else {
            out[n++] = b;
        }
    }
    return n;
}

// The next data packet, or the end-of-file packet when the file has no more bytes.
bool send_next_data(Kermit* k) {
    mavo_check(k->max_ext_packet_length > 1);
    // The encoded field and its check must fit the receiver's longest extended packet.
    const size_t chunk = (k->max_ext_packet_length - 1) / 2;
    auto* raw = static_cast<uint8_t*>(pvPortMalloc(chunk));
    const int32_t got = k->io.src_file_read(k->io_context, raw, chunk);
    if (got <= 0) {
        vPortFree(raw);
        mavo_log_print_format(MavoLogLevelInfo, kTag, "EOF packet");
        k->file_transfer_state = KermitFileTransferStateSendFileEof;
        return send_packet(k, KermitPacketTypeEof, nullptr, 0, false);
    }
    auto* field = static_cast<uint8_t*>(pvPortMalloc(k->max_ext_packet_length));
    const size_t size = encode(raw, size_t(got), field);
    vPortFree(raw);
    const bool sent = send_packet(k, KermitPacketTypeData, field, size, true);
    vPortFree(field);
    return sent;
}

// The receiver's answer to Send-Init: receivers may send more fields than the 13 used here.
bool take_peer_parameters(Kermit* k, const uint8_t* data, uint32_t size) {
    // This test also covers an acknowledgement without data, where the data pointer is null.
    if (size < kInitFields) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Invalid ACK packet size: %ld", long(size));
        return false;
    }
    // The same two base-95 digits that end our own Send-Init, at the same positions.
    const uint32_t ext = uint32_t(unchar(data[11])) * 95 + unchar(data[12]);
    if (ext < 2) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Invalid max ext len: %ld", long(ext));
        return false;
    }
    k->max_packet_length = unchar(data[0]);
    k->max_ext_packet_length = ext;
    mavo_log_print_format(MavoLogLevelInfo, kTag, "Established max len: %ld, max ext len: %ld",
                          long(k->max_packet_length), long(k->max_ext_packet_length));
    return true;
}

// Moves the transfer one step forward. The acknowledged packet is released first, since it will
// not be retransmitted, and that frees its memory before the next one is built.
bool on_ack(Kermit* k) {
    free_packet(k->last_packet);
    switch (k->file_transfer_state) {
    case KermitFileTransferStateSyncParams: {
        const bool taken = take_peer_parameters(k, k->rx.contents, k->rx.received);
        // Set before the file name is acknowledged, so that the acknowledgement of the name
        // already leads to the first data packet.
        k->file_transfer_state = KermitFileTransferStateSendFileData;
        const bool sent =
            send_packet(k, KermitPacketTypeFile, reinterpret_cast<const uint8_t*>(kFileName),
                        sizeof kFileName - 1, false);
        return taken && sent;
    }
    case KermitFileTransferStateSendFileData:
        return send_next_data(k);
    case KermitFileTransferStateSendFileEof:
        k->file_transfer_state = KermitFileTransferStateSendBreak;
        return send_packet(k, KermitPacketTypeBreak, nullptr, 0, false);
    case KermitFileTransferStateSendBreak:
        mavo_log_print_format(MavoLogLevelInfo, kTag, "File transfer done");
        k->file_transfer_state = KermitFileTransferStateDone;
        return true;
    default:
        mavo_log_print_format(MavoLogLevelError, kTag, "Invalid state for ACK packet: %d",
                              int(k->file_transfer_state));
        return false;
    }
}

bool process_packet(Kermit* k) {
    // An answer must carry the number of the packet last sent. After sending 63 the counter is 0,
    // and an answer numbered 63 passes because (63 + 1) % 64 = 0.
    if ((k->rx.seq + 1) % kSeqModulo != k->seq_counter) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Broken sequencing");
        return false;
    }
    switch (k->rx.type) {
    case KermitPacketTypeNak:
        if (k->last_packet.data == nullptr) {
            mavo_log_print_format(MavoLogLevelError, kTag,
                                  "NAK received with no packet to retransmit");
            return false;
        }
        mavo_log_print_format(MavoLogLevelWarn, kTag, "NAK received, retransmitting last packet");
        // The stored bytes go out unchanged, with their old sequence number, so the counter must
        // not advance.
        return k->io.comms_send(k->io_context, k->last_packet.data, size_t(k->last_packet.sz)) ==
               k->last_packet.sz;
    case KermitPacketTypeAck:
        return on_ack(k);
    default:
        mavo_log_print_format(MavoLogLevelError, kTag, "Unsupported packet type: '%c' (%02xh)",
                              k->rx.type, unsigned(k->rx.type));
        return false;
    }
}

bool on_length(Kermit* k, uint8_t c) {
    const uint32_t length = unchar(c);
    KermitRx& rx = k->rx;
    if (length > k->max_packet_length) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Invalid packet length: %u > %lu",
                              unsigned(length), static_cast<unsigned long>(k->max_packet_length));
    } else if (rx.contents != nullptr) {
        mavo_log_print_format(MavoLogLevelError, kTag,
                              "Packet already allocated but not processed");
    } else if (length < 3) {
        mavo_log_print_format(MavoLogLevelError, kTag, "Invalid packet length: %u < 3",
                              unsigned(length));
    } else {
        // LEN counts SEQ, TYPE and CHECK, which are collected separately; 3 therefore means no
        // data at all.
        rx.len = length - 3;
        rx.received = 0;
        // The sum starts afresh with the encoded character, not the decoded length.
        rx.sum = c;
        if (rx.len > 0) {
            rx.contents = static_cast<uint8_t*>(pvPortMalloc(rx.len));
        }
        rx.state = KermitPacketStateWaitSeq;
        return true;
    }
    rx.state = KermitPacketStateError;
    return false;
}

bool kermit_feed_byte(Kermit* k, uint8_t c) {
    KermitRx& rx = k->rx;
    switch (rx.state) {
    case KermitPacketStateWaitMark:
        if (c == kMark) {
            rx.state = KermitPacketStateWaitLen;
        }
        return true;
    case KermitPacketStateWaitLen:
        return on_length(k, c);
    case KermitPacketStateWaitSeq:
        rx.seq = unchar(c);
        rx.sum += c;
        rx.state = KermitPacketStateWaitType;
        return true;
    case KermitPacketStateWaitType:
        rx.type = c;
        rx.sum += c;
        // An empty packet has to skip the contents state, since no buffer was allocated for it.
        rx.state = rx.len > 0 ? KermitPacketStateWaitContents : KermitPacketStateWaitChecksum;
        return true;
    case KermitPacketStateWaitContents:
        rx.contents[rx.received++] = c;
        rx.sum += c;
        if (c == kEnd) {
            rx.state = KermitPacketStateError;
        }
        if (rx.received == rx.len) {
            rx.state = KermitPacketStateWaitChecksum;
        }
        return true;
    case KermitPacketStateWaitChecksum:
        rx.checksum = c;
        rx.state = KermitPacketStateWaitEnd;
        return true;
    case KermitPacketStateWaitEnd: {
        if (c != kEnd) {
            mavo_log_print_format(MavoLogLevelError, kTag, "Invalid end of packet");
            rx.state = KermitPacketStateError;
            return false;
        }
        bool result = true;
        // A damaged packet is dropped without failing the feed or moving the transfer, so a later
        // good packet can still be handled.
        if (block_check(rx.sum) != rx.checksum) {
            mavo_log_print_format(MavoLogLevelError, kTag, "Checksum mismatch");
        } else {
            result = process_packet(k);
        }
        // Only now may the contents be freed, because the handling of Send-Init's answer reads
        // them.
        drop_rx(k);
        return result;
    }
    default:
        mavo_log_print_format(MavoLogLevelError, kTag, "Error state");
        mavo_log_print_format(MavoLogLevelError, kTag, "Invalid state: %d", int(rx.state));
        return false;
    }
}

} // namespace

extern "C" {

Kermit* kermit_alloc(const KermitIo* io, void* context) {
    mavo_check(io != nullptr);
    auto* k = static_cast<Kermit*>(pvPortMalloc(sizeof(Kermit)));
    k->io = *io;
    k->io_context = context;
    kermit_reset_state(k);
    return k;
}

void kermit_reset_state(Kermit* kermit) {
    mavo_check(kermit != nullptr);
    kermit->seq_counter = 0;
    kermit->max_packet_length = kDefaultMaxLength;
    kermit->max_ext_packet_length = kDefaultMaxExtLength;
    free_packet(kermit->last_packet);
    drop_rx(kermit);
    kermit->file_transfer_state = KermitFileTransferStateIdle;
}

void kermit_free(Kermit* kermit) {
    kermit_reset_state(kermit);
    vPortFree(kermit);
}

bool kermit_start(Kermit* kermit, uint8_t timeout_seconds) {
    mavo_check(kermit != nullptr);
    mavo_check(kermit->file_transfer_state == KermitFileTransferStateIdle);
    // Set before sending, so after a failed send another start needs a reset first.
    kermit->file_transfer_state = KermitFileTransferStateSyncParams;
    const uint8_t init[kInitFields] = {
        tochar(kDefaultMaxLength),
        tochar(timeout_seconds),
        tochar(0),  // no padding
        ctl(0),     // padding character
        tochar(13), // end of line: CR
        kPrefix,    // control prefix
        'N',        // no 8-bit prefixing
        '1',        // block check type 1
        ' ',        // no repeat counts
        tochar(2),  // extended-length packets
        tochar(0),  // no sliding windows
        tochar(kDefaultMaxExtLength / 95),
        tochar(kDefaultMaxExtLength % 95),
    };
    return send_packet(kermit, KermitPacketTypeInit, init, sizeof init, false);
}

bool kermit_feed_serial_data(Kermit* kermit, const uint8_t* data, size_t length) {
    mavo_check(kermit != nullptr);
    mavo_check(data != nullptr && length > 0);
    // Bytes after the failing one are not looked at.
    for (size_t i = 0; i < length; ++i) {
        if (!kermit_feed_byte(kermit, data[i])) {
            return false;
        }
    }
    return true;
}

bool kermit_is_active(Kermit* kermit) {
    mavo_check(kermit != nullptr);
    return kermit->file_transfer_state != KermitFileTransferStateDone;
}

} // extern "C"
