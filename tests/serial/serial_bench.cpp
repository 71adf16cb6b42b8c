// Serial ports on the board (not a test): device seconds simulated per wall second while the
// log streams without pause at 230400 baud and while USART1 sends without pause at 921600
// baud; and the host cost of one byte through a port model and the far end's receiver.
//   build/tests/serial/serial_bench
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstddef>
#include <filesystem>

#include "boot_harness.h"
#include "nvm_fixture.h"
#include "serial_scenarios.h"
#include "sim/bus.h"
#include "sim/clock.h"
#include "sim/cpu.h"
#include "sim/models/uart_line.h"
#include "sim/models/usart.h"
#include "sim/serial_lines.h"
#include "stm32u5/usart.h"

namespace fs = std::filesystem;

namespace {

constexpr double kDeviceSeconds = 5;

// One boot of `scenario` for kDeviceSeconds; `configure` adds the far ends. Counters: device
// seconds per wall second, and the bytes per device second that `bytes` counts after the run.
template <typename Configure, typename Bytes>
void stream_boot(benchmark::State& state, SerialScenario scenario, Configure configure, Bytes bytes,
                 double line_bytes_per_s) {
    for (auto _ : state) {
        morvik::testing::BootSetup setup;
        setup.board_dir = morvik::testing::fresh_board_dir();
        setup.time_limit_s = kDeviceSeconds;
        morvik::testing::write_nvm(setup.board_dir, {}, {uint8_t(scenario)});
        configure(setup);
        const auto start = std::chrono::steady_clock::now();
        const auto run = morvik::testing::boot("serial_scenarios", setup);
        const double wall_s =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const double per_s = double(bytes(run)) / kDeviceSeconds;
        state.SetIterationTime(wall_s);
        state.counters["device_s_per_wall_s"] = kDeviceSeconds / wall_s;
        state.counters["bytes_per_device_s"] = per_s;
        state.counters["share_of_line_rate"] = per_s / line_bytes_per_s;
    }
}

// A frame of 10 bits: start, 8 data, stop.
constexpr double bytes_per_s(double baud) {
    return baud / 10;
}

void LogStreamsAt230400(benchmark::State& state) {
    stream_boot(
        state, SerialScenario::LogStream, [](morvik::testing::BootSetup&) {},
        [](const morvik::testing::BootRun& run) { return run.serial.size(); }, bytes_per_s(230400));
}
BENCHMARK(LogStreamsAt230400)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void PortSendsAt921600(benchmark::State& state) {
    fs::path out;
    stream_boot(
        state, SerialScenario::Port921600Stream,
        [&out](morvik::testing::BootSetup& setup) {
            out = setup.board_dir / "usart1.out";
            sim::SerialEndpoint endpoint;
            sim::parse_serial_endpoint("file:" + out.string(), endpoint);
            setup.serial_lines["usart1"] = endpoint;
        },
        [&out](const morvik::testing::BootRun&) { return fs::file_size(out); },
        bytes_per_s(921600));
}
BENCHMARK(PortSendsAt921600)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// One byte written to TDR, framed onto TX at 921600 baud, and decoded by a receiver on the
// line as the board's far end decodes it: the board's whole work for a byte that leaves.
void OneByteThroughAPortModel(benchmark::State& state) {
    namespace u = stm32u5::usart;
    sim::Clock clock;
    clock.set_core_hz(160'000'000);
    sim::Bus bus{clock};
    sim::Cpu cpu{clock, bus};
    sim::Usart port("USART1", clock, cpu, 61, [] { return 160'000'000u; });
    size_t received = 0;
    sim::UartReceiver far_end(
        clock, port.tx_line(), [&port] { return port.format(); },
        [&received](const sim::UartChar&) { ++received; });
    far_end.enable(true);
    port.write(offsetof(u::Registers, BRR), 174, 4); // 160 MHz / 921600, oversampling by 16
    port.write(offsetof(u::Registers, CR1), u::cr1::FIFOEN | u::cr1::TE | u::cr1::UE, 4);
    clock.advance(clock.cycles_for_ns(sim::Usart::kAcknowledgeNs));
    uint8_t value = 0;
    for (auto _ : state) {
        while (!(port.read(offsetof(u::Registers, ISR), 4) & u::isr::TXFNF)) {
            clock.advance_to_next_event();
        }
        port.write(offsetof(u::Registers, TDR), value++, 4);
    }
    while (clock.advance_to_next_event()) {
    }
    state.counters["bytes_received"] = double(received);
    state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(OneByteThroughAPortModel);

} // namespace

BENCHMARK_MAIN();
