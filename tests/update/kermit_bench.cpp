// Benchmark (not a test): the Kermit sender over a receiver in memory that ACKs every packet.
// Counters: bytes on the wire per file byte (framing and prefixes), and what that leaves of a
// line at 115200 and 921600 baud (file bytes per second against baud / 10).
//   build/tests/update/kermit_bench
#include <benchmark/benchmark.h>

#include <random>
#include <vector>

#include "toolbox/update_lib/kermit.h"

namespace {

// The state shared by both ends: the callbacks advance it, and the transfer loop reads last_seq
// from it to know what to acknowledge.
struct Loop {
    std::vector<uint8_t> file;
    size_t read_at = 0;
    size_t wire = 0;
    uint8_t last_seq = 0;
};

int32_t read_file(void* context, uint8_t* buffer, size_t size) {
    auto* loop = static_cast<Loop*>(context);
    // The last read is cut to what is left; after that the result is 0, the end of the file.
    const size_t n = std::min(size, loop->file.size() - loop->read_at);
    std::copy_n(loop->file.begin() + long(loop->read_at), n, buffer);
    loop->read_at += n;
    return int32_t(n);
}
int32_t send(void* context, const uint8_t* buffer, size_t length) {
    auto* loop = static_cast<Loop*>(context);
    loop->wire += length;
    // The sequence number is the third byte of a packet, sent as a printable character 32 higher:
    // '#' (35) is 3. This needs whole packets from the sender.
    loop->last_seq = uint8_t(buffer[2] - 32);
    return int32_t(length);
}

std::vector<uint8_t> ack(uint8_t seq, const std::vector<uint8_t>& data) {
    // The length character counts the sequence, type and check characters plus the data, hence the
    // 3.
    std::vector<uint8_t> p{0x01, uint8_t(data.size() + 3 + 32), uint8_t(seq + 32), 'Y'};
    for (uint8_t b : data) {
        p.push_back(b);
    }
    uint32_t s = 0;
    for (size_t i = 1; i < p.size(); ++i) {
        s += p[i];
    }
    // One-character check, leaving out the start byte: for an empty ACK of packet 0, 35 + 32 + 89
    // = 156, the two top bits add 2, and 158 & 63 = 30 is sent as 62, '>'.
    p.push_back(uint8_t(((s + ((s & 0xC0) >> 6)) & 0x3F) + 32));
    p.push_back(0x0D);
    return p;
}

void transfer(benchmark::State& state, bool random_data) {
    Loop loop;
    loop.file.resize(1 << 20);
    std::mt19937 random(3);
    for (auto& b : loop.file) {
        // Random bytes include control characters that need a prefix; capital letters need none,
        // so the two runs bracket the overhead.
        b = random_data ? uint8_t(random()) : uint8_t('A' + random() % 26);
    }
    // The receiver's parameters, which answer the first packet. '1' selects the one-character
    // check that ack() computes.
    const std::vector<uint8_t> init{'~', '*', ' ', '@', '-', '#', 'N',
                                    '1', ' ', '"', ' ', '~', '~'};
    KermitIo io{read_file, send};
    for (auto _ : state) {
        // Rewinding both makes the ratio below describe a single transfer, however many iterations
        // run.
        loop.read_at = 0;
        loop.wire = 0;
        Kermit* k = kermit_alloc(&io, &loop);
        kermit_start(k, 10);
        // This relies on kermit_start() having sent the first packet, as that sets last_seq.
        auto first = ack(loop.last_seq, init);
        kermit_feed_serial_data(k, first.data(), first.size());
        while (kermit_is_active(k)) {
            auto a = ack(loop.last_seq, {});
            // A refused ACK ends the loop, which could otherwise spin on the same packet.
            if (!kermit_feed_serial_data(k, a.data(), a.size())) {
                break;
            }
        }
        kermit_free(k);
    }
    const double ratio = double(loop.wire) / double(loop.file.size());
    state.counters["wire_per_file_byte"] = ratio;
    // A byte takes 10 bit times on the line, so 115200 baud carry 11520 bytes per second; a ratio
    // of 1.25 would leave 9216 for the file.
    state.counters["file_Bps_at_115200"] = 115200.0 / 10 / ratio;
    state.counters["file_Bps_at_921600"] = 921600.0 / 10 / ratio;
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(loop.file.size()));
}

void RandomData(benchmark::State& state) {
    transfer(state, true);
}
void Letters(benchmark::State& state) {
    transfer(state, false);
}

BENCHMARK(RandomData)->Unit(benchmark::kMillisecond);
BENCHMARK(Letters)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
