// A minimal Kermit sender: one file, under the fixed name "FIRMWA.RPS", in extended-length data
// packets with the single-character block check. It does no input/output of its own: the file
// and the line are two callbacks, and the caller feeds it the bytes the receiver sends. Timing,
// time-outs and retries are the caller's.
#pragma once

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef enum {
    KermitPacketTypeInit = 'S',
    KermitPacketTypeFile = 'F',
    KermitPacketTypeData = 'D',
    KermitPacketTypeEof = 'Z',
    KermitPacketTypeBreak = 'B',
    KermitPacketTypeAck = 'Y',
    KermitPacketTypeNak = 'N',
} KermitPacketType;

typedef enum {
    KermitFileTransferStateIdle = 0,
    KermitFileTransferStateSyncParams = 1,
    KermitFileTransferStateSendFileName = 2,
    KermitFileTransferStateSendFileData = 3,
    KermitFileTransferStateSendFileEof = 4,
    KermitFileTransferStateSendBreak = 5,
    KermitFileTransferStateDone = 6,
} KermitFileTransferState;

typedef enum {
    KermitPacketStateError = 0,
    KermitPacketStateWaitMark = 1,
    KermitPacketStateWaitLen = 2,
    KermitPacketStateWaitSeq = 3,
    KermitPacketStateWaitType = 4,
    KermitPacketStateWaitContents = 5,
    KermitPacketStateWaitChecksum = 6,
    KermitPacketStateWaitEnd = 7,
} KermitPacketState;

typedef struct {
    // Bytes read into `buffer`, 0 at the end of the file.
    int32_t (*src_file_read)(void* context, uint8_t* buffer, size_t size);
    // Bytes accepted by the line.
    int32_t (*comms_send)(void* context, const uint8_t* buffer, size_t length);
} KermitIo;

typedef struct Kermit Kermit;

Kermit* kermit_alloc(const KermitIo* io, void* context);
void kermit_free(Kermit* kermit);
// Back to the start: sequence 0, default lengths, nothing pending, transfer Idle.
void kermit_reset_state(Kermit* kermit);
// Sends the Send-Init packet; only from Idle.
bool kermit_start(Kermit* kermit, uint8_t timeout_seconds);
// Feeds the receiver's bytes one by one; false at the first one that fails.
bool kermit_feed_serial_data(Kermit* kermit, const uint8_t* data, size_t length);
// The transfer is not done yet (an Idle sender counts as active).
bool kermit_is_active(Kermit* kermit);

#ifdef __cplusplus
}
#endif
