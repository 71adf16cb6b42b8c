// The reader walks the stream forwards only: a header is read once and kept, data are read in
// order, and the next entry is reached by a forward seek. A decompressing stream, which can
// only go forwards cheaply, is therefore never rewound during a walk.
#include "microtar.h"

#include <string.h>

namespace {

// Field offsets and lengths of a header record.
struct Field {
    unsigned offset, length;
};
// A name that fills all 100 bytes has no zero byte after it, so these fields are measured with
// field_length and not with strlen.
constexpr Field kName{0, 100};
constexpr Field kMode{100, 8};
constexpr Field kOwner{108, 8};
constexpr Field kSize{124, 12};
constexpr Field kMtime{136, 12};
constexpr Field kChecksum{148, 8};
constexpr unsigned kType = 156;
constexpr Field kLinkname{157, 100};
constexpr Field kMagic{257, 8};
constexpr Field kPrefix{345, 155};

// Magic and version are compared together. GNU archives hold "ustar", two spaces and a zero byte
// here, so they do not match and their bytes at kPrefix are not taken for part of a name.
constexpr char kUstarMagic[8] = {'u', 's', 't', 'a', 'r', '\0', '0', '0'};

// Whole records: 0 stays 0, 1 gives 512 and 513 gives 1024. The addition wraps for n above
// UINT64_MAX - 511.
uint64_t round_up(uint64_t n) {
    return (n + MTAR_RECORD_SIZE - 1) / MTAR_RECORD_SIZE * MTAR_RECORD_SIZE;
}

size_t field_length(const unsigned char* r, Field f) {
    size_t n = 0;
    while (n < f.length && r[f.offset + n] != '\0') {
        ++n;
    }
    return n;
}

// An octal number (leading spaces, ended by a space, a zero byte or the field's end) or a
// base-256 number (first byte 0x80; 0xFF marks a negative one, refused).
bool parse_number(const unsigned char* r, Field f, uint64_t* out) {
    const unsigned char* p = r + f.offset;
    uint64_t value = 0;
    if (p[0] & 0x80) {
        if (p[0] != 0x80) {
            return false;
        }
        // The marker byte adds nothing; the bytes after it are big-endian. A size ending in 02 00
        // 00 00 00 is 2 * 2^32, or 8 GiB. A value with one of its top eight bits set would lose it
        // in the shift, so it is refused first.
        for (unsigned i = 1; i < f.length; ++i) {
            if (value >> 56) {
                return false;
            }
            value = value << 8 | p[i];
        }
        *out = value;
        return true;
    }
    unsigned i = 0;
    while (i < f.length && p[i] == ' ') {
        ++i;
    }
    // Each digit shifts in three bits, so the top three must still be clear. "00000001750" gives
    // 512 + 448 + 40 = 1000, and a blank field gives 0.
    for (; i < f.length && p[i] != ' ' && p[i] != '\0'; ++i) {
        if (p[i] < '0' || p[i] > '7' || (value >> 61)) {
            return false;
        }
        value = value << 3 | unsigned(p[i] - '0');
    }
    for (; i < f.length; ++i) { // only terminators may follow
        if (p[i] != ' ' && p[i] != '\0') {
            return false;
        }
    }
    *out = value;
    return true;
}

// An unreadable mode, owner or time becomes 0 instead of failing the entry.
unsigned parse_lenient(const unsigned char* r, Field f) {
    uint64_t v = 0;
    return parse_number(r, f, &v) ? unsigned(v) : 0;
}

bool record_is_zero(const unsigned char* r) {
    for (unsigned i = 0; i < MTAR_RECORD_SIZE; ++i) {
        if (r[i] != 0) {
            return false;
        }
    }
    return true;
}

// Writers differ in whether they sum the bytes as signed or unsigned; both are accepted.
bool checksum_matches(const unsigned char* r, uint64_t stored) {
    int64_t sum_unsigned = 0;
    int64_t sum_signed = 0;
    for (unsigned i = 0; i < MTAR_RECORD_SIZE; ++i) {
        // The checksum is computed with spaces in its own field, so these eight bytes add 8 * 32 =
        // 256 whatever they hold.
        bool in_field = i >= kChecksum.offset && i < kChecksum.offset + kChecksum.length;
        unsigned char byte = in_field ? ' ' : r[i];
        sum_unsigned += byte;
        // The two sums differ only when a byte is 0x80 or above: 0xE9 adds 233 to one and -23 to
        // the other.
        sum_signed += static_cast<signed char>(byte);
    }
    return int64_t(stored) == sum_unsigned || int64_t(stored) == sum_signed;
}

// Keeps pos in step with the stream: it moves only after the callback has succeeded.
int read_exact(mtar_t* tar, void* data, unsigned size) {
    int err = tar->read(tar, data, size);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    tar->pos += size;
    return MTAR_ESUCCESS;
}

int read_record(mtar_t* tar) {
    return read_exact(tar, tar->record, MTAR_RECORD_SIZE);
}

int skip_to(mtar_t* tar, uint64_t pos) {
    return pos == tar->pos ? MTAR_ESUCCESS : mtar_seek(tar, pos);
}

// What extension entries said about the next real entry. A long name is read straight into
// the header's name buffer (a pax path wins over a GNU long name).
struct Pending {
    char* name;
    bool has_long_name = false; // GNU 'L'
    bool has_pax_path = false;
    bool has_pax_size = false;
    bool too_long = false;
    uint64_t pax_size = 0;
};

// Reads a GNU long-name entry's data (the name, zero-terminated) into `name`.
int read_long_name(mtar_t* tar, uint64_t size, char* name, bool* too_long) {
    uint64_t end = tar->pos + round_up(size);
    size_t n = 0;
    // Whole records are read even when the name no longer fits, so the stream ends on a record
    // boundary and the final skip_to needs no seek.
    while (size > 0) {
        int err = read_record(tar);
        if (err != MTAR_ESUCCESS) {
            return err;
        }
        unsigned chunk = size < MTAR_RECORD_SIZE ? unsigned(size) : MTAR_RECORD_SIZE;
        for (unsigned i = 0; i < chunk; ++i) {
            if (n < MTAR_NAME_MAX) {
                name[n++] = char(tar->record[i]);
            }
        }
        size -= chunk;
    }
    // A zero byte among the kept bytes already ends the name. Without one, 512 kept bytes leave no
    // room for a terminator, so the name is cut to 511 and flagged. An entry without data gives an
    // empty name.
    if (memchr(name, '\0', n) == nullptr) {
        if (n == MTAR_NAME_MAX) {
            *too_long = true;
            n = MTAR_NAME_MAX - 1;
        }
        name[n] = '\0';
    }
    return skip_to(tar, end);
}

// A pax extended header: records "<length> <key>=<value>\n", read record by record. Only the
// path and size keys matter to a reader that extracts files.
class PaxParser {
  public:
    explicit PaxParser(Pending& p) : p_(p) {}

    // Takes one byte and returns false when the record is malformed. In "12 path=a/b\n" the digits
    // and the space bring used_ to 3, "path=" to 8 and the value to 11; the newline is byte 12,
    // where used_ equals length_. The count alone ends a value, so a value may itself contain
    // newlines.
    bool feed(unsigned char c) {
        ++used_;
        switch (state_) {
        case State::Length:
            // The bound keeps length_ below one billion, so it cannot overflow.
            if (c >= '0' && c <= '9' && length_ < 100000000) {
                length_ = length_ * 10 + unsigned(c - '0');
                return true;
            }
            if (c != ' ' || length_ == 0) {
                return false;
            }
            state_ = State::Key;
            key_len_ = 0;
            return true;
        case State::Key:
            if (c == '=') {
                state_ = State::Value;
                start_value();
                return used_ < length_;
            }
            // Cutting a longer key at 16 bytes cannot make it match, because key_is compares the
            // lengths too.
            if (key_len_ < sizeof key_) {
                key_[key_len_++] = char(c);
            }
            return used_ < length_;
        case State::Value:
            if (used_ == length_) { // the record's newline
                end_value();
                state_ = State::Length;
                length_ = 0;
                used_ = 0;
                return c == '\n';
            }
            value(c);
            return true;
        }
        return false;
    }

    // Data cut off inside a key or value leave another state, and data cut off after "12" leave
    // length_ at 12; read_pax then reports a bad field. An entry without data passes.
    bool complete() const { return state_ == State::Length && length_ == 0; }

  private:
    enum class State { Length, Key, Value };

    bool key_is(const char* k) const {
        return key_len_ == strlen(k) && memcmp(key_, k, key_len_) == 0;
    }

    void start_value() {
        value_len_ = 0;
        size_ok_ = true;
        size_ = 0;
    }

    void value(unsigned char c) {
        if (key_is("path")) {
            // The last byte of the buffer is kept for the terminator that end_value writes.
            if (value_len_ < MTAR_NAME_MAX - 1) {
                p_.name[value_len_++] = char(c);
            } else {
                p_.too_long = true;
            }
        } else if (key_is("size")) {
            // A character that is not a digit voids this record's size without failing the header;
            // end_value then leaves pax_size as it was.
            if (c < '0' || c > '9' || size_ > UINT64_MAX / 10) {
                size_ok_ = false;
            } else {
                size_ = size_ * 10 + unsigned(c - '0');
            }
        }
    }

    void end_value() {
        if (key_is("path")) {
            p_.name[value_len_] = '\0';
            p_.has_pax_path = true;
        } else if (key_is("size") && size_ok_) {
            p_.pax_size = size_;
            p_.has_pax_size = true;
        }
    }

    Pending& p_;
    State state_ = State::Length;
    unsigned length_ = 0; // of the current record, its digits and newline included
    unsigned used_ = 0;   // bytes of the current record seen
    char key_[16];
    size_t key_len_ = 0;
    size_t value_len_ = 0;
    uint64_t size_ = 0;
    bool size_ok_ = true;
};

int read_pax(mtar_t* tar, uint64_t size, Pending& p) {
    uint64_t end = tar->pos + round_up(size);
    PaxParser parser(p);
    bool ok = true;
    while (size > 0) {
        int err = read_record(tar);
        if (err != MTAR_ESUCCESS) {
            return err;
        }
        unsigned chunk = size < MTAR_RECORD_SIZE ? unsigned(size) : MTAR_RECORD_SIZE;
        for (unsigned i = 0; i < chunk && ok; ++i) {
            ok = parser.feed(tar->record[i]);
        }
        size -= chunk;
    }
    if (!ok || !parser.complete()) {
        return MTAR_EBADFIELD;
    }
    return skip_to(tar, end);
}

// dst needs f.length + 1 bytes, which is why linkname has 101.
void copy_field(char* dst, const unsigned char* r, Field f) {
    size_t n = field_length(r, f);
    memcpy(dst, r + f.offset, n);
    dst[n] = '\0';
}

// Fills the header from the record and what extension entries said before it.
int fill_header(const unsigned char* r, const Pending& p, uint64_t size, mtar_header_t* h) {
    h->mode = parse_lenient(r, kMode);
    h->owner = parse_lenient(r, kOwner);
    h->mtime = parse_lenient(r, kMtime);
    h->size = size;
    h->type = r[kType] == '\0' ? unsigned(MTAR_TREG) : r[kType];
    copy_field(h->linkname, r, kLinkname);
    if (p.too_long) {
        return MTAR_ETOOLONG;
    }
    bool ustar = memcmp(r + kMagic.offset, kUstarMagic, sizeof kUstarMagic) == 0;
    // Nothing is copied here, so h must be the header whose name buffer p.name points to.
    if (p.has_pax_path || p.has_long_name) {
        // already in h->name
    } else if (ustar && field_length(r, kPrefix) > 0) {
        // At most 155 + 1 + 100 bytes and a terminator, 257 in all, so the joined name fits.
        // Prefix "a/b" and name "c" give "a/b/c".
        size_t np = field_length(r, kPrefix);
        size_t nn = field_length(r, kName);
        memcpy(h->name, r + kPrefix.offset, np);
        h->name[np] = '/';
        memcpy(h->name + np + 1, r + kName.offset, nn);
        h->name[np + 1 + nn] = '\0';
    } else {
        copy_field(h->name, r, kName);
    }
    // Before ustar a directory was a regular entry whose name ends in a slash.
    size_t len = strlen(h->name);
    // The record's own byte is tested because h->type already reads MTAR_TREG for both a zero byte
    // and '0'.
    if (r[kType] == '\0' && len > 0 && h->name[len - 1] == '/') {
        h->type = MTAR_TDIR;
    }
    return MTAR_ESUCCESS;
}

// Gathers extension entries in Pending until a real entry, the end or an error is met. Pending
// lives for one call, so what it holds applies to that entry alone. The stream must stand at a
// header record.
int read_entry_header(mtar_t* tar) {
    Pending p;
    p.name = tar->header.name;
    tar->last_header = tar->pos;
    for (;;) {
        int err = read_record(tar);
        if (err != MTAR_ESUCCESS) {
            return err;
        }
        const unsigned char* r = tar->record;
        // The first zero record ends the walk. have_header stays 0, so a further call would read
        // on at the record after it.
        if (record_is_zero(r)) {
            return MTAR_ENULLRECORD;
        }
        uint64_t checksum = 0;
        uint64_t size = 0;
        if (!parse_number(r, kChecksum, &checksum)) {
            return MTAR_EBADCHKSUM;
        }
        if (!checksum_matches(r, checksum)) {
            return MTAR_EBADCHKSUM;
        }
        if (!parse_number(r, kSize, &size)) {
            return MTAR_EBADFIELD;
        }
        switch (r[kType]) {
        case 'L':
            // Both kinds of name share one buffer, so a GNU name that follows a pax path is
            // skipped unread. In the other order the pax path overwrites the GNU name.
            if (p.has_pax_path) {
                err = skip_to(tar, tar->pos + round_up(size));
            } else {
                err = read_long_name(tar, size, p.name, &p.too_long);
                p.has_long_name = true;
            }
            break;
        case 'x':
            err = read_pax(tar, size, p);
            break;
        case 'K': // GNU long link name; 'g': pax global header
        case 'g':
            err = skip_to(tar, tar->pos + round_up(size));
            break;
        default: {
            // Eleven octal digits reach only 8 GiB - 1, so for a larger entry the pax record can
            // carry the real size.
            if (p.has_pax_size) {
                size = p.pax_size;
            }
            // Keeps next_header from wrapping. The second test is needed where round_up itself
            // wraps: for UINT64_MAX it gives 0, which passes the first test.
            if (tar->pos > UINT64_MAX - round_up(size) || size > UINT64_MAX - MTAR_RECORD_SIZE) {
                return MTAR_EBADFIELD;
            }
            err = fill_header(r, p, size, &tar->header);
            if (err != MTAR_ESUCCESS) {
                return err;
            }
            tar->remaining_data = size;
            tar->next_header = tar->pos + round_up(size);
            tar->have_header = 1;
            return MTAR_ESUCCESS;
        }
        }
        if (err != MTAR_ESUCCESS) {
            return err;
        }
    }
}

} // namespace

extern "C" {

const char* mtar_strerror(int err) {
    switch (err) {
    case MTAR_ESUCCESS:
        return "success";
    case MTAR_EFAILURE:
        return "failure";
    case MTAR_EOPENFAIL:
        return "could not open";
    case MTAR_EREADFAIL:
        return "could not read";
    case MTAR_EWRITEFAIL:
        return "could not write";
    case MTAR_ESEEKFAIL:
        return "could not seek";
    case MTAR_EBADCHKSUM:
        return "bad checksum";
    case MTAR_ENULLRECORD:
        return "null record";
    case MTAR_ENOTFOUND:
        return "file not found";
    case MTAR_ETOOLONG:
        return "name too long";
    case MTAR_EBADFIELD:
        return "bad header field";
    default:
        return "unknown error";
    }
}

int mtar_close(mtar_t* tar) {
    return tar->close != nullptr ? tar->close(tar) : MTAR_ESUCCESS;
}

int mtar_seek(mtar_t* tar, uint64_t pos) {
    int err = tar->seek(tar, pos);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    tar->pos = pos;
    return MTAR_ESUCCESS;
}

int mtar_rewind(mtar_t* tar) {
    // Without this the next mtar_read_header would return the kept header instead of reading at
    // position 0.
    tar->have_header = 0;
    tar->remaining_data = 0;
    tar->last_header = 0;
    tar->next_header = 0;
    return mtar_seek(tar, 0);
}

int mtar_read_header(mtar_t* tar, mtar_header_t* h) {
    // Once the header is kept, the stream may stand inside the entry's data, and reading a record
    // there would take data for a header.
    if (!tar->have_header) {
        int err = read_entry_header(tar);
        if (err != MTAR_ESUCCESS) {
            return err;
        }
    }
    if (h != nullptr) {
        *h = tar->header;
    }
    return MTAR_ESUCCESS;
}

int mtar_next(mtar_t* tar) {
    int err = mtar_read_header(tar, nullptr);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    // next_header is absolute, so it holds whether none, some or all of the data have been read.
    // The state is cleared only after the move, so a failed seek leaves the current entry in
    // place.
    err = skip_to(tar, tar->next_header);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    tar->have_header = 0;
    tar->remaining_data = 0;
    return MTAR_ESUCCESS;
}

int mtar_read_data(mtar_t* tar, void* ptr, unsigned size) {
    int err = mtar_read_header(tar, nullptr);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    // With 700 bytes left and a size of 512, successive calls give 512, 188 and 0. The padding
    // after the data is not counted; mtar_next passes over it.
    unsigned n = tar->remaining_data < size ? unsigned(tar->remaining_data) : size;
    // The count is returned as an int whose negative values are error codes, so it must not exceed
    // 2^31 - 1.
    if (n > 0x7FFFFFFFu) {
        n = 0x7FFFFFFFu;
    }
    if (n == 0) {
        return 0;
    }
    err = read_exact(tar, ptr, n);
    if (err != MTAR_ESUCCESS) {
        return err;
    }
    tar->remaining_data -= n;
    return int(n);
}

// On success the found entry stays current, so mtar_read_data can follow at once. Only a zero
// record means not found: an archive that stops without one gives the read callback's error.
int mtar_find(mtar_t* tar, const char* name, mtar_header_t* h) {
    int err = mtar_rewind(tar);
    while (err == MTAR_ESUCCESS) {
        err = mtar_read_header(tar, nullptr);
        if (err == MTAR_ENULLRECORD) {
            return MTAR_ENOTFOUND;
        }
        if (err == MTAR_ESUCCESS && strcmp(tar->header.name, name) == 0) {
            if (h != nullptr) {
                *h = tar->header;
            }
            return MTAR_ESUCCESS;
        }
        if (err == MTAR_ESUCCESS) {
            err = mtar_next(tar);
        }
    }
    return err;
}

} // extern "C"
