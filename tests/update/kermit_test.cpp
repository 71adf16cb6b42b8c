// The Kermit sender: the bytes it puts on the line, and how it answers what the receiver sends.
#include <gtest/gtest.h>

#include <random>

#include "toolbox/update_lib/kermit.h"
#include "update_fakes.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sums the bytes from `from` up to but not including `to`, adds bits 6 and 7 of the sum to its low
// six bits, and shifts the result into the printable range. An empty ACK with number 0 has '#', '
// ' and 'Y': 35 + 32 + 89 = 156, bits 6 and 7 give 2, 158 & 63 = 30, and 30 + 32 = 62 is '>'.
uint8_t check1(const Bytes& bytes, size_t from, size_t to) {
    uint32_t s = 0;
    for (size_t i = from; i < to; ++i) {
        s += bytes[i];
    }
    return uint8_t(((s + ((s & 0xC0) >> 6)) & 0x3F) + 32);
}

// A normal packet as a receiver sends it.
Bytes packet(uint8_t seq, char type, const Bytes& data = {}) {
    // The length counts the sequence number, the type, the data and the check, hence + 3; + 32
    // makes it printable. With no data it is 35, '#'. At most 91 data bytes keep it within the
    // printable limit of 126.
    Bytes p{0x01, uint8_t(data.size() + 3 + 32), uint8_t(seq + 32), uint8_t(type)};
    p.insert(p.end(), data.begin(), data.end());
    // The check starts at index 1, so the 0x01 that opens the packet is left out.
    p.push_back(check1(p, 1, p.size()));
    p.push_back(0x0D);
    return p;
}

// One packet taken apart, checks verified.
struct Sent {
    // `data` stays as it was on the line, with its prefixes; `decode` takes them off. `extended`
    // tells which of the two length forms the packet used.
    uint8_t seq;
    char type;
    bool extended;
    Bytes data;
};

// Wants one whole packet, from 0x01 to 0x0D. It uses EXPECT because the ASSERT macros need a
// function that returns void.
Sent parse(const Bytes& p) {
    Sent s{};
    // Even a packet without data has six bytes: mark, length, sequence number, type, check and
    // 0x0D.
    EXPECT_GE(p.size(), 6u);
    EXPECT_EQ(p.front(), 0x01);
    EXPECT_EQ(p.back(), 0x0D);
    s.seq = uint8_t(p[2] - 32);
    s.type = char(p[3]);
    size_t start = 4;
    size_t length = 0;
    // A length of 0, sent as a space, means that the real one follows the type as two base-95
    // digits. It counts the data and the check, hence - 1: '!' and '&' are 1 * 95 + 6 = 101, so
    // 100 data bytes. The header has a check of its own at index 6, which puts the data at 7.
    if (p[1] == 32) {
        s.extended = true;
        length = size_t(p[4] - 32) * 95 + size_t(p[5] - 32) - 1;
        EXPECT_EQ(p[6], check1(p, 1, 6));
        start = 7;
    } else {
        length = size_t(p[1] - 32) - 3;
    }
    EXPECT_EQ(p.size(), start + length + 2);
    s.data.assign(p.begin() + long(start), p.begin() + long(start + length));
    // The last check runs from the length byte to the end of the data; in an extended packet that
    // takes in the header's check too.
    EXPECT_EQ(p[p.size() - 2], check1(p, 1, p.size() - 2));
    return s;
}

// Undoes the prefixing: "#M" becomes 0x0D because 'M' is 0x4D and 0x4D ^ 64 = 0x0D, while "##"
// stands for '#' itself. The field must not end in a lone '#', since the byte after it is read
// unasked.
Bytes decode(const Bytes& field) {
    Bytes out;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '#') {
            const uint8_t c = field[++i];
            out.push_back(c == '#' ? c : uint8_t(c ^ 64));
        } else {
            out.push_back(field[i]);
        }
    }
    return out;
}

// The receiver's Send-Init answer: maxl, then the extended length, with `extra` more fields.
Bytes init_ack(uint8_t maxl, uint32_t maxlx, size_t extra = 0) {
    // Thirteen fields, the last two being the extended length in base 95: 9024 = 94 * 95 + 94
    // gives "~~", the most two digits can say, and 301 = 3 * 95 + 16 gives "#0".
    Bytes d{uint8_t(maxl + 32),
            '*',
            ' ',
            '@',
            '-',
            '#',
            'N',
            '1',
            ' ',
            '"',
            ' ',
            uint8_t(maxlx / 95 + 32),
            uint8_t(maxlx % 95 + 32)};
    for (size_t i = 0; i < extra; ++i) {
        d.push_back(uint8_t('A' + i));
    }
    return d;
}

// What the callbacks work on. `sent` gets one entry for each accepted call of `send`, so its size
// counts the packets, and its last entry is the one waiting for an answer.
struct Line {
    Bytes file;
    size_t read_at = 0;
    std::vector<Bytes> sent;
    bool refuse = false;
};

int32_t read_file(void* context, uint8_t* buffer, size_t size) {
    auto* line = static_cast<Line*>(context);
    const size_t n = std::min(size, line->file.size() - line->read_at);
    std::copy_n(line->file.begin() + long(line->read_at), n, buffer);
    line->read_at += n;
    return int32_t(n);
}
int32_t send(void* context, const uint8_t* buffer, size_t length) {
    auto* line = static_cast<Line*>(context);
    if (line->refuse) {
        // Half the length stands for a line that took only part of the packet. Nothing is
        // recorded, so `sent` still ends with the last packet that went out whole.
        return int32_t(length / 2);
    }
    line->sent.emplace_back(buffer, buffer + length);
    return int32_t(length);
}

// Drives a sender by hand: a test feeds receiver packets and looks at what `send` recorded. `io`
// and `line` are members, so they outlive the sender that holds their addresses.
class KermitSender : public ::testing::Test {
  protected:
    void SetUp() override { kermit = kermit_alloc(&io, &line); }
    void TearDown() override {
        kermit_free(kermit);
        // Checked after `kermit_free`, so a block the sender did not give back fails whichever
        // test ran.
        EXPECT_EQ(toolboxtest::fakes.heap_blocks, 0);
    }
    bool feed(const Bytes& bytes) {
        return kermit_feed_serial_data(kermit, bytes.data(), bytes.size());
    }
    // ACKs the last packet sent.
    bool ack(const Bytes& data = {}) {
        // The number comes from the last recorded packet, so an ACK always fits it; something must
        // have been sent before.
        return feed(packet(parse(line.sent.back()).seq, 'Y', data));
    }
    // Runs the whole transfer, ACKing everything; returns the packets sent.
    std::vector<Sent> transfer(uint32_t maxlx) {
        // Each ACK brings out the next packet, until the last one makes the sender inactive. A
        // refused ACK ends the loop, which might otherwise never finish. The packets are parsed
        // afterwards, so the checks of each are verified.
        EXPECT_TRUE(kermit_start(kermit, 10));
        EXPECT_TRUE(ack(init_ack(94, maxlx)));
        while (kermit_is_active(kermit)) {
            if (!ack()) {
                ADD_FAILURE() << "ACK refused";
                break;
            }
        }
        std::vector<Sent> packets;
        for (const Bytes& p : line.sent) {
            packets.push_back(parse(p));
        }
        return packets;
    }
    Line line;
    KermitIo io{read_file, send};
    Kermit* kermit = nullptr;
    toolboxtest::LogCapture log;
};

// '0' is 48 - 32 = 16: thirteen fields plus sequence number, type and check. The closing "~~"
// offers an extended length of 9024.
TEST_F(KermitSender, SendInitOnTheWire) {
    ASSERT_TRUE(kermit_start(kermit, 10));
    ASSERT_EQ(line.sent.size(), 1u);
    const Bytes expected_head{0x01, '0', ' ', 'S', '~', '*', ' ', '@', '-',
                              '#',  'N', '1', ' ', '"', ' ', '~', '~'};
    const Bytes& p = line.sent[0];
    ASSERT_EQ(p.size(), expected_head.size() + 2);
    EXPECT_EQ(Bytes(p.begin(), p.end() - 2), expected_head);
    // LEN..DATA sum to 984: (984 + (0xC0 >> 6)) & 63 = 27, tochar 59.
    EXPECT_EQ(p[17], ';');
    EXPECT_EQ(p[18], 0x0D);
    EXPECT_TRUE(kermit_is_active(kermit));
}

// With nothing to read no 'D' packet appears, and 'Z' follows 'F' directly. The name is compared
// over 10 bytes, without the string's closing zero.
TEST_F(KermitSender, EmptyFileIsInitFileEofBreak) {
    const auto packets = transfer(9024);
    ASSERT_EQ(packets.size(), 4u);
    const char types[] = {'S', 'F', 'Z', 'B'};
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(packets[i].type, types[i]);
        EXPECT_EQ(packets[i].seq, i);
        EXPECT_FALSE(packets[i].extended);
    }
    EXPECT_EQ(packets[1].data, Bytes("FIRMWA.RPS", "FIRMWA.RPS" + 10));
    EXPECT_TRUE(packets[2].data.empty());
    EXPECT_FALSE(kermit_is_active(kermit));
    EXPECT_NE(log.text.find("Established max len: 94, max ext len: 9024"), std::string::npos);
    EXPECT_NE(log.text.find("[I][Kermit] \x1b[0mEOF packet"), std::string::npos) << log.text;
    EXPECT_NE(log.text.find("File transfer done"), std::string::npos);
}

// Prefixed are 0x00 to 0x1F, 0x7F, 0x80 to 0x9F and '#' itself. 0xFF, 0xA0 and 0x60 sit close to
// these ranges and must pass as they are. Bit 7 is kept: 0x8D becomes '#' and 0xCD. The packet is
// extended although its 18 bytes would fit a normal one.
TEST_F(KermitSender, PrefixesControlCharactersAndThePrefix) {
    line.file = {0x0D, 0x8D, '#', 0x7F, 0xFF, 0x00, 'A', 0x9F, 0xA0, 0x1F, 0x60};
    const auto packets = transfer(9024);
    ASSERT_EQ(packets.size(), 5u);
    ASSERT_EQ(packets[2].type, 'D');
    EXPECT_TRUE(packets[2].extended);
    const Bytes expected{'#', 'M', '#', 0xCD, '#',  '#',  '#', '?', 0xFF,
                         '#', '@', 'A', '#',  0xDF, 0xA0, '#', '_', 0x60};
    EXPECT_EQ(packets[2].data, expected);
    EXPECT_EQ(decode(packets[2].data), line.file);
}

TEST_F(KermitSender, LargeFileArrivesWholeAndSequenceNumbersWrap) {
    std::mt19937 random(7);
    line.file.resize(20000);
    for (auto& b : line.file) {
        b = uint8_t(random());
    }
    const uint32_t maxlx = 301; // at most 150 file bytes per packet
    const auto packets = transfer(maxlx);
    Bytes received;
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].seq, i % 64) << i;
        if (packets[i].type == 'D') {
            // The negotiated length includes the check byte, hence + 1.
            EXPECT_LE(packets[i].data.size() + 1, maxlx);
            received.insert(received.end(), packets[i].data.begin(), packets[i].data.end());
        }
    }
    // 20000 bytes at 150 or fewer a packet need at least 134 data packets; with 'S', 'F', 'Z' and
    // 'B' that makes 138, so the numbers wrap from 63 to 0 twice.
    EXPECT_GT(packets.size(), 130u);
    EXPECT_EQ(decode(received), line.file);
    EXPECT_EQ(packets.back().type, 'B');
}

TEST_F(KermitSender, NakResendsTheSameBytes) {
    line.file = Bytes(50, 'x');
    ASSERT_TRUE(kermit_start(kermit, 10));
    ASSERT_TRUE(ack(init_ack(94, 9024)));
    ASSERT_TRUE(ack()); // the first data packet goes out
    const Bytes data = line.sent.back();
    ASSERT_TRUE(feed(packet(parse(data).seq, 'N')));
    ASSERT_EQ(line.sent.size(), 4u);
    // The whole packet is compared, sequence number and checks included. The 50 bytes fit in one
    // packet, so the ACK after the resend brings 'Z'.
    EXPECT_EQ(line.sent[3], data);
    EXPECT_NE(log.text.find("[W][Kermit] \x1b[0mNAK received, retransmitting last packet"),
              std::string::npos);
    ASSERT_TRUE(ack());
    EXPECT_EQ(parse(line.sent.back()).type, 'Z');
}

// The Send-Init has number 0, so an ACK with number 1 answers nothing that was sent, and no
// further packet goes out.
TEST_F(KermitSender, AckWithTheWrongSequenceFails) {
    ASSERT_TRUE(kermit_start(kermit, 10));
    EXPECT_FALSE(feed(packet(1, 'Y', init_ack(94, 9024))));
    EXPECT_EQ(line.sent.size(), 1u);
    EXPECT_NE(log.text.find("[E][Kermit] \x1b[0mBroken sequencing"), std::string::npos);
}

// Nine fields stop short of the extended length. The call fails, yet the name packet is already on
// the line by then.
TEST_F(KermitSender, InitAckWithTooFewFieldsFailsButTheNameIsSent) {
    ASSERT_TRUE(kermit_start(kermit, 10));
    Bytes nine = init_ack(50, 500);
    nine.resize(9);
    EXPECT_FALSE(ack(nine));
    EXPECT_NE(log.text.find("Invalid ACK packet size: 9"), std::string::npos) << log.text;
    ASSERT_EQ(line.sent.size(), 2u);
    EXPECT_EQ(parse(line.sent[1]).type, 'F');
}

TEST_F(KermitSender, InitAckWithMoreFieldsUsesTheFirstThirteen) {
    line.file = Bytes(1000, 'a');
    ASSERT_TRUE(kermit_start(kermit, 10));
    ASSERT_TRUE(ack(init_ack(80, 201, 7)));
    EXPECT_NE(log.text.find("Established max len: 80, max ext len: 201"), std::string::npos);
    ASSERT_TRUE(ack());
    const Sent data = parse(line.sent.back());
    EXPECT_EQ(data.type, 'D');
    // Of the 201, one is the check. The 200 left are halved, because each file byte might need a
    // prefix, so 100 are read; 'a' needs none and 100 stay 100.
    EXPECT_EQ(data.data.size(), 100u);
}

// A length of 1 has room for the check alone, so no data could ever be sent.
TEST_F(KermitSender, InitAckWithoutExtendedLengthFails) {
    ASSERT_TRUE(kermit_start(kermit, 10));
    EXPECT_FALSE(ack(init_ack(94, 1)));
    EXPECT_NE(log.text.find("Invalid max ext len: 1"), std::string::npos) << log.text;
}

TEST_F(KermitSender, LengthAboveTheNegotiatedMaximumIsAnError) {
    ASSERT_TRUE(kermit_start(kermit, 10));
    ASSERT_TRUE(ack(init_ack(40, 9024)));
    // 41 data bytes plus 3 give a length of 44, above the 40 agreed in the Send-Init answer.
    const Bytes big = packet(1, 'Y', Bytes(41, 'a'));
    EXPECT_FALSE(feed(big));
    EXPECT_NE(log.text.find("Invalid packet length: 44 > 40"), std::string::npos) << log.text;
    // The receiver stays in error until reset.
    EXPECT_FALSE(feed(packet(1, 'Y')));
    EXPECT_NE(log.text.find("Invalid state: 0"), std::string::npos);
    kermit_reset_state(kermit);
    // Emptied so that the packet parsed below can only come from the new start, which counts from
    // 0 again.
    line.sent.clear();
    EXPECT_TRUE(kermit_start(kermit, 5));
    EXPECT_EQ(parse(line.sent.back()).seq, 0);
}

TEST_F(KermitSender, ShortOrExtendedLengthsAreErrors) {
    ASSERT_TRUE(kermit_start(kermit, 10));
    // A space is length 0, the mark of an extended packet, which is not taken from a receiver. Two
    // bytes are enough, as the length is judged when it arrives.
    EXPECT_FALSE(feed({0x01, ' '}));
    EXPECT_NE(log.text.find("Invalid packet length: 0 < 3"), std::string::npos) << log.text;
}

TEST_F(KermitSender, CorruptedAckIsDroppedAndTheNextIsTaken) {
    ASSERT_TRUE(kermit_start(kermit, 10));
    Bytes bad = packet(0, 'Y', init_ack(94, 9024));
    // The second byte from the end is the check, so only it is wrong. The packet is dropped
    // without failing the call or sending anything, and the same number can then be acknowledged
    // properly.
    bad[bad.size() - 2] ^= 1;
    EXPECT_TRUE(feed(bad));
    EXPECT_NE(log.text.find("Checksum mismatch"), std::string::npos);
    EXPECT_EQ(line.sent.size(), 1u);
    EXPECT_TRUE(ack(init_ack(94, 9024)));
    EXPECT_EQ(parse(line.sent.back()).type, 'F');
}

TEST_F(KermitSender, NoiseBetweenPacketsIsIgnoredButABadEndFails) {
    ASSERT_TRUE(kermit_start(kermit, 10));
    // Bytes before the 0x01 are skipped, line ends included, so stray output between packets does
    // no harm. Once inside a packet, the byte after the check has to be 0x0D.
    EXPECT_TRUE(feed({'x', 0x0D, 0x0A}));
    Bytes p = packet(0, 'Y', init_ack(94, 9024));
    p.back() = 'Q';
    EXPECT_FALSE(feed(p));
    EXPECT_NE(log.text.find("Invalid end of packet"), std::string::npos);
}

TEST_F(KermitSender, UnsupportedTypeFails) {
    ASSERT_TRUE(kermit_start(kermit, 10));
    EXPECT_FALSE(feed(packet(0, 'E', {'n', 'o'})));
    EXPECT_NE(log.text.find("Unsupported packet type: 'E' (45h)"), std::string::npos) << log.text;
}

TEST_F(KermitSender, AckAfterTheEndFails) {
    transfer(9024);
    EXPECT_FALSE(kermit_is_active(kermit));
    // The empty file's packets are numbered 0 to 3, so 3 is the right number for the last one and
    // the state alone makes this ACK fail.
    EXPECT_FALSE(feed(packet(3, 'Y')));
    EXPECT_NE(log.text.find("Invalid state for ACK packet: 6"), std::string::npos) << log.text;
}

TEST_F(KermitSender, NakBeforeAnythingToResendFails) {
    ASSERT_TRUE(kermit_start(kermit, 10));
    ASSERT_TRUE(ack(init_ack(94, 9024)));
    ASSERT_TRUE(ack()); // the file name's ACK: 'Z' goes out
    line.refuse = true;
    EXPECT_FALSE(ack()); // 'B' cannot be sent, so nothing is kept to resend
    line.refuse = false;
    EXPECT_FALSE(feed(packet(3, 'N')));
    EXPECT_NE(log.text.find("NAK received with no packet to retransmit"), std::string::npos)
        << log.text;
}

TEST_F(KermitSender, APartialSendFails) {
    line.refuse = true;
    EXPECT_FALSE(kermit_start(kermit, 10));
}

} // namespace
