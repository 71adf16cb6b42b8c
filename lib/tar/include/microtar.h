// Our tar reader with the microtar interface: an archive over a custom stream (read, write,
// seek and close callbacks), walked header by header. It reads ustar, GNU and pax archives:
// full names (the ustar prefix, GNU long-name entries, pax path records), base-256 and pax
// sizes, checksums summed as unsigned or signed bytes. Extension entries are consumed by the
// header read; every other entry is reported with its type byte for the caller to extract or
// skip. Positions and sizes are 64-bit, so entries beyond 8 GiB are walked too.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

enum {
    MTAR_ESUCCESS = 0,
    MTAR_EFAILURE = -1,
    MTAR_EOPENFAIL = -2,
    MTAR_EREADFAIL = -3,
    MTAR_EWRITEFAIL = -4,
    MTAR_ESEEKFAIL = -5,
    MTAR_EBADCHKSUM = -6,
    MTAR_ENULLRECORD = -7, // the end-of-archive record
    MTAR_ENOTFOUND = -8,
    MTAR_ETOOLONG = -9,   // a name longer than MTAR_NAME_MAX - 1 bytes
    MTAR_EBADFIELD = -10, // a size or checksum field that is not a number
};

enum {
    MTAR_TREG = '0',
    MTAR_TLNK = '1',
    MTAR_TSYM = '2',
    MTAR_TCHR = '3',
    MTAR_TBLK = '4',
    MTAR_TDIR = '5',
    MTAR_TFIFO = '6',
};

#define MTAR_RECORD_SIZE 512
#define MTAR_NAME_MAX 512 // the full name, terminator included

typedef struct {
    unsigned mode;
    unsigned owner;
    uint64_t size;
    unsigned mtime;
    unsigned type; // a zero type byte is reported as MTAR_TREG
    char name[MTAR_NAME_MAX];
    char linkname[101];
} mtar_header_t;

typedef struct mtar_t mtar_t;

// Callbacks: read and write move exactly `size` bytes or fail; seek goes to an absolute
// position. Each returns MTAR_ESUCCESS or an error code.
struct mtar_t {
    int (*read)(mtar_t* tar, void* data, unsigned size);
    int (*write)(mtar_t* tar, const void* data, unsigned size);
    int (*seek)(mtar_t* tar, uint64_t pos);
    int (*close)(mtar_t* tar);
    void* stream;
    uint64_t pos;            // where the stream stands
    uint64_t remaining_data; // bytes of the current entry's data not yet read
    uint64_t last_header;    // where the current entry's first header record starts
    // Reader state.
    uint64_t next_header; // the record after the current entry's data
    int have_header;      // `header` describes the entry at last_header
    mtar_header_t header;
    unsigned char record[MTAR_RECORD_SIZE];
};

const char* mtar_strerror(int err);

// Calls the close callback.
int mtar_close(mtar_t* tar);
int mtar_seek(mtar_t* tar, uint64_t pos);
int mtar_rewind(mtar_t* tar);
// Moves to the next entry's header (reading the current header first if needed).
int mtar_next(mtar_t* tar);
// Reads the header of the entry at the current position; again at the same entry it gives the
// same header without touching the stream. MTAR_ENULLRECORD at the end of the archive.
int mtar_read_header(mtar_t* tar, mtar_header_t* h);
// Reads up to `size` bytes of the current entry's data: the count read (0 once all the data
// has been read), or an error code.
int mtar_read_data(mtar_t* tar, void* ptr, unsigned size);
// From the start: the first entry named `name` (MTAR_ENOTFOUND without one).
int mtar_find(mtar_t* tar, const char* name, mtar_header_t* h);

#ifdef __cplusplus
}
#endif
