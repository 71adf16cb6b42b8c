// Kermit throughput on the board (not a test): the co-processor updater sends a random image
// to the SiWx917 part at each rate of its baud table; the file bytes per device second from
// the Send-Init to the transfer's end, against the line's limit of baud / 10, and the wire
// bytes the receiver saw per file byte (prefixes and framing).
//   build/tests/coprocessor/coprocessor_kermit_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "boot_harness.h"
#include "coprocessor_scenarios.h"
#include "device_log.h"
#include "nvm_fixture.h"
#include "sim/board.h"
#include "sim/models/chip.h"
#include "sim/models/usart.h"
#include "sim/parts/sd_card.h"
#include "sim/parts/siwx917.h"

namespace fs = std::filesystem;

namespace {

constexpr uint32_t kRates[] = {921600, 460800, 230400, 115200, 38400, 9600};
constexpr double kLineSeconds = 4; // about this much of the line per rate

void KermitOnTheBoard(benchmark::State& state) {
    const auto throttle = uint8_t(state.range(0));
    const uint32_t baud = kRates[throttle];
    const auto size = size_t(double(baud) / 10 * kLineSeconds / 1.26);
    std::mt19937 random(3);
    std::string image(size, '\0');
    for (char& c : image) {
        c = char(random());
    }
    for (auto _ : state) {
        const fs::path dir = morvik::testing::fresh_board_dir();
        const std::string card = (dir / sim::parts::kCardImageFile).string();
        const std::string tool = MORVIK_CARD;
        std::ofstream(dir / "nwp.rps", std::ios::binary)
            .write(image.data(), std::streamsize(image.size()));
        std::string command = tool;
        command.append(" create ").append(card).append(" 300M >/dev/null && ").append(tool);
        command.append(" mkdir -p ").append(card).append(":/ext/update && ").append(tool);
        command.append(" put ").append((dir / "nwp.rps").string()).append(" ").append(card);
        command.append(":").append(COPROCESSOR_STACK_PATH);
        if (std::system(command.c_str()) != 0) {
            state.SkipWithError("the card could not be made");
            return;
        }
        morvik::testing::BootSetup setup;
        setup.board_dir = dir;
        setup.time_limit_s = 600;
        setup.values.of<sim::parts::Siwx917Options>().install_ms = 100;
        // What the port sent while the bootloader was receiving: the wire bytes of the transfer.
        setup.configure = [](sim::Board& board) {
            board.on_boot_end([&board] {
                std::ofstream(board.folder().file("sent.txt"))
                    << sim::chip(board).usart[1]->sent().size();
            });
        };
        morvik::testing::write_nvm(dir, {}, {1, throttle, 1, 30, 0});
        const auto start = std::chrono::steady_clock::now();
        const auto run = morvik::testing::boot("coprocessor_scenarios", setup);
        const double wall_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        uint32_t init = 0, done = 0;
        bool ok = false;
        for (const auto& entry : morvik::testing::parse_log(run.serial)) {
            if (entry.message == "Kermit init") {
                init = entry.tick;
            } else if (entry.message == "File transfer done") {
                done = entry.tick;
            } else if (entry.tag == "Test" && entry.message.rfind("attempt 1 status 0 ", 0) == 0) {
                ok = true;
            }
        }
        if (!ok || done <= init) {
            std::fputs(run.serial.c_str(), stderr);
            state.SkipWithError("the transfer failed on the board");
            return;
        }
        double sent = 0;
        std::ifstream(dir / "sent.txt") >> sent;
        const double seconds = double(done - init) / 1000;
        state.SetIterationTime(seconds);
        state.counters["baud"] = baud;
        state.counters["file_bytes"] = double(size);
        state.counters["file_B_per_s"] = double(size) / seconds;
        state.counters["of_baud_div_10"] = double(size) / seconds / (baud / 10.0);
        state.counters["wire_per_file_byte"] = sent / double(size);
        state.counters["wall_s"] = wall_s;
        fs::remove_all(dir);
    }
}
BENCHMARK(KermitOnTheBoard)
    ->DenseRange(0, 5)
    ->ArgName("throttle")
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

} // namespace

BENCHMARK_MAIN();
