// The board's wiring: every register block of the chip description (stm32u5/chip.def) is
// built by the wiring function of its model kind, attached at its base, gated by its bus
// clock and reset by its reset bit; the off-chip parts (sim/parts/) are attached by the
// wiring of the block they sit on; then the state that survives a reset is loaded.
#include "wiring.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "sim/board.h"
#include "sim/bus_master.h"
#include "sim/models/chip_block.h"
#include "sim/models/clock_rules.h"
#include "sim/models/dbgmcu.h"
#include "sim/models/dma.h"
#include "sim/models/exti.h"
#include "sim/models/factory_data.h"
#include "sim/models/flash.h"
#include "sim/models/gpio.h"
#include "sim/models/i2c.h"
#include "sim/models/icache.h"
#include "sim/models/itm.h"
#include "sim/models/otg_hs.h"
#include "sim/models/pwr.h"
#include "sim/models/rcc.h"
#include "sim/models/rng.h"
#include "sim/models/rtc.h"
#include "sim/models/sai.h"
#include "sim/models/sdmmc.h"
#include "sim/models/spi.h"
#include "sim/models/state_file.h"
#include "sim/models/syscfg.h"
#include "sim/models/tamp.h"
#include "sim/models/uart_line.h"
#include "sim/models/ucpd.h"
#include "sim/models/usart.h"
#include "sim/parts/bq25798.h"
#include "sim/parts/card_image.h"
#include "sim/parts/sd_card.h"
#include "sim/parts/siwx917.h"
#include "sim/parts/usb_source.h"
#include "sim/power_cut.h"
#include "stm32u5/chip.h"
#include "stm32u5/dma.h"
#include "stm32u5/flash.h"
#include "stm32u5/irq.h"
#include "stm32u5/pwr.h"
#include "stm32u5/rcc.h"
#include "stm32u5/scb.h"
#include "stm32u5/syscfg.h"

namespace sim {

namespace {

namespace rows = stm32u5::chip;
using RccRegisters = stm32u5::rcc::Registers;
constexpr uint32_t kBackupSramClockBit = 28; // RCC AHB1ENR.BKPSRAMEN

// What a wiring function works with: the board, the block's row, the chip built so far.
struct Wire {
    Board& board;
    const rows::Peripheral& row;
    Chip& chip;

    Clock& clock() { return board.clock(); }
    Cpu& cpu() { return board.cpu(); }
    // The option values of one model or part.
    template <typename Values>
    Values& options() {
        return board.option_values().of<Values>();
    }

    // The block's model, owned by the board and attached at the row's base.
    template <typename Model, typename... Args>
    Model& attach(Args&&... args) {
        Model& model = board.add_model<Model>(std::forward<Args>(args)...);
        board.bus().attach(row.base, row.size, model);
        return model;
    }
};

// A wiring function returns the block it built when the row's bus clock gates it.
using WireFunction = ChipBlock* (*)(Wire&);
using OptionsFunction = BoardOptionList (*)();

// The clock's rules, checked whenever the clock, the voltage range or the wait states change.
void check_clock_rules(Chip& c) {
    sim::check_clock_rules(*c.rcc, *c.pwr, *c.flash);
}

// --- One function per model kind -------------------------------------------------------------

ChipBlock* wire_pwr(Wire& w) {
    w.chip.pwr = &w.attach<Pwr>(w.clock());
    return w.chip.pwr;
}

ChipBlock* wire_rcc(Wire& w) {
    const RccOptions& options = w.options<RccOptions>();
    Rcc& rcc = w.attach<Rcc>(w.clock(), options);
    w.chip.rcc = &rcc;
    rcc.fit_crystals(options.hse_hz, options.lse_fitted);
    rcc.set_backup_writable([pwr = w.chip.pwr] { return pwr->backup_writable(); });
    rcc.set_exception_raiser([&cpu = w.cpu()](uint32_t n) { cpu.set_pending(n); });
    rcc.on_core_clock([&c = w.chip](uint32_t) { check_clock_rules(c); });
    Pwr& pwr = *w.chip.pwr;
    pwr.after_write([&c = w.chip](uint32_t offset) {
        if (offset == offsetof(stm32u5::pwr::Registers, VOSR)) {
            check_clock_rules(c);
        }
    });
    // Backup SRAM takes PWR DBP and its own clock for a store.
    Board& board = w.board;
    board.guard_memory("backup_sram", "backup SRAM", [&pwr, &rcc]() -> const char* {
        if (!pwr.backup_writable()) {
            return kWithoutDbp;
        }
        if (!rcc.clock_enabled(offsetof(RccRegisters, AHB1ENR), kBackupSramClockBit)) {
            return "with its clock off (RCC AHB1ENR.BKPSRAMEN)";
        }
        return nullptr;
    });
    pwr.after_write([&board](uint32_t offset) {
        if (offset == offsetof(stm32u5::pwr::Registers, DBPR)) {
            board.update_memory_guards();
        }
    });
    rcc.after_write([&board](uint32_t offset) {
        if (offset == offsetof(RccRegisters, AHB1ENR)) {
            board.update_memory_guards();
        }
    });
    return nullptr; // always clocked
}

// The flash controller, with the flash memory and the OTP area it programs, and the factory
// data of the system area.
ChipBlock* wire_flash(Wire& w) {
    Board& board = w.board;
    Cpu& cpu = w.cpu();
    const auto flash_memory = board.memory().bytes("flash");
    const auto system_area = board.memory().bytes("otp");
    w.chip.factory = &board.keep<FactoryData>(system_area, w.options<FactoryDataOptions>(),
                                              uint32_t(flash_memory.size() / 1024));
    FlashController& flash =
        w.attach<FlashController>(w.clock(), flash_memory, system_area.first(FactoryData::kOtpSize),
                                  w.options<FlashOptions>());
    w.chip.flash = &flash;
    flash.after_write([&c = w.chip](uint32_t offset) {
        if (offset == offsetof(stm32u5::flash::Registers, ACR)) {
            check_clock_rules(c);
        }
    });
    board.bus().attach(stm32u5::address::Flash, uint32_t(flash_memory.size()), flash.main_port());
    board.bus().attach(stm32u5::address::Otp, FactoryData::kOtpSize, flash.otp_port());
    flash.on_bus_error([&cpu](uint32_t at) {
        cpu.raise_fault(exception::BusFault,
                        {.cfsr_bits = stm32u5::scb::cfsr::PRECISERR | stm32u5::scb::cfsr::BFARVALID,
                         .address_valid = true,
                         .address = at});
    });
    flash.on_option_reload([&board, &rcc = *w.chip.rcc] {
        // Reloading the option bytes resets the device, as a system reset request does.
        rcc.note_reset_cause(stm32u5::rcc::csr::OBLRSTF);
        namespace aircr = stm32u5::scb::aircr;
        board.bus().write(stm32u5::device_address(&stm32u5::SCB().AIRCR),
                          aircr::VECTKEY.of(aircr::Key) | aircr::SYSRESETREQ, 4);
    });
    return &flash;
}

ChipBlock* wire_icache(Wire& w) {
    w.chip.icache = &w.attach<ICache>(w.clock());
    w.chip.flash->on_contents_changed([icache = w.chip.icache] { icache->flash_written(); });
    return nullptr;
}

ChipBlock* wire_exti(Wire& w) {
    w.chip.exti = &w.attach<Exti>(
        [&cpu = w.cpu()](uint32_t irq, bool asserted) { cpu.set_irq_level(irq, asserted); });
    return nullptr;
}

ChipBlock* wire_gpio(Wire& w) {
    const uint32_t port = (w.row.base - stm32u5::address::GPIOA) / stm32u5::address::GpioPortStride;
    GpioPort& p = w.attach<GpioPort>(w.clock(), port);
    p.on_edge([exti = w.chip.exti](uint32_t at, uint32_t pin, bool rising) {
        exti->pin_edge(at, pin, rising);
    });
    w.chip.gpio[port] = &p;
    return &p;
}

ChipBlock* wire_syscfg(Wire& w) {
    w.chip.syscfg = &w.attach<Syscfg>();
    return w.chip.syscfg;
}

// The backup domain: RTC and TAMP behind PWR DBP.
ChipBlock* wire_rtc(Wire& w) {
    Rcc& rcc = *w.chip.rcc;
    Rtc& rtc =
        w.attach<Rtc>(w.clock(), std::function<uint32_t()>([&rcc] { return rcc.rtc_clock_hz(); }),
                      std::function<bool()>([pwr = w.chip.pwr] { return pwr->backup_writable(); }));
    w.chip.rtc = &rtc;
    rcc.on_rtc_clock_change([&rtc] { rtc.sync(); });
    rcc.on_backup_domain_reset([&rtc] { rtc.backup_reset(); });
    return &rtc;
}

ChipBlock* wire_tamp(Wire& w) {
    Tamp& tamp = w.attach<Tamp>(
        std::function<bool()>([pwr = w.chip.pwr] { return pwr->backup_writable(); }));
    w.chip.tamp = &tamp;
    w.chip.rcc->on_backup_domain_reset([&tamp] { tamp.backup_reset(); });
    return &tamp;
}

// The random generator's kernel clock, by its selection: HSI48, HSI48 / 2 or HSI16.
ChipBlock* wire_rng(Wire& w) {
    Rcc& rcc = *w.chip.rcc;
    static constexpr rows::KernelClock kernel = rows::kernel_clock_of("RNG");
    auto kernel_hz = [&rcc]() -> uint32_t {
        const uint32_t selection = rcc.value(kernel.ccipr_offset) & kernel.mask;
        switch (selection >> __builtin_ctz(kernel.mask)) {
        case 0:
            return rcc.hsi48_ready() ? 48'000'000 : 0;
        case 1:
            return rcc.hsi48_ready() ? 24'000'000 : 0;
        case 2:
            return (rcc.value(offsetof(RccRegisters, CR)) & stm32u5::rcc::cr::HSIRDY) ? 16'000'000
                                                                                      : 0;
        default:
            return 0;
        }
    };
    w.chip.rng = &w.attach<Rng>(w.clock(), std::function<uint32_t()>(kernel_hz),
                                std::function<uint32_t()>([&rcc] { return rcc.hclk_hz(); }),
                                w.options<RngOptions>());
    return w.chip.rng;
}

// The card in the slot, over its image file. A missing default image is an empty slot; an
// image named by an option must exist, and one that cannot be such a card is refused.
parts::SdCard* build_card(Board& board, const parts::SdCardOptions& options) {
    if (options.type == parts::SdCardType::None) {
        return nullptr;
    }
    const auto path =
        options.image.empty() ? board.folder().file(parts::kCardImageFile) : options.image;
    if (options.image.empty() && !std::filesystem::exists(path)) {
        return nullptr;
    }
    try {
        parts::CardImage& image = board.keep<parts::CardImage>(path);
        return &board.keep<parts::SdCard>(options.type, &image, options.faults);
    } catch (const parts::CardImage::Refused& refused) {
        throw BoardFolder::Refused(refused.what());
    }
}

// SDMMC1 and the card slot behind it, on its kernel clock (PLL1 P, or the 48 MHz clock).
ChipBlock* wire_sdmmc(Wire& w) {
    Rcc& rcc = *w.chip.rcc;
    w.chip.card = build_card(w.board, w.options<parts::SdCardOptions>());
    static constexpr rows::KernelClock kernel = rows::kernel_clock_of("SDMMC1");
    auto kernel_hz = [&rcc]() -> uint32_t {
        if (rcc.value(kernel.ccipr_offset) & kernel.mask) {
            return rcc.pll1_hz('P');
        }
        return rcc.hsi48_ready() ? 48'000'000 : 0;
    };
    BusMaster& idma = w.board.keep<BusMaster>(w.board.bus(), w.board.memory(), "SDMMC1 IDMA");
    w.chip.sdmmc = &w.attach<Sdmmc>(
        w.clock(), idma, std::function<uint32_t()>(kernel_hz),
        std::function<void()>([&cpu = w.cpu()] { cpu.set_irq_line(stm32u5::irq::SDMMC1); }),
        w.chip.card);
    return w.chip.sdmmc;
}

// The SiWx917 co-processor on USART2: its frames on the port's lines at its own bit time, its
// reset on PA4 and its boot select on PC7, both pulled high while the chip drives neither. A
// --serial endpoint for usart2 takes its place on the lines.
void attach_coprocessor(Wire& w, Usart& usart) {
    constexpr uint32_t kResetPin = 4;      // PA4
    constexpr uint32_t kBootSelectPin = 7; // PC7
    const auto& lines = w.board.options().serial_lines;
    if (const auto it = lines.find("usart2");
        it != lines.end() && it->second.kind != SerialEndpoint::Kind::None) {
        return;
    }
    Signal& to_host = usart.rx_line();
    auto& coprocessor = w.board.keep<parts::Siwx917>(w.clock(), w.board.folder().dir(),
                                                     w.options<parts::Siwx917Options>());
    w.chip.coprocessor = &coprocessor;
    auto format = [&coprocessor] {
        UartFormat f;
        f.bit_ns = coprocessor.bit_ns();
        return f;
    };
    coprocessor.connect([&to_host, format](uint8_t byte, uint64_t start_ns) {
        return put_uart_frame(to_host, std::max(start_ns, to_host.last_change_ns()), format(),
                              byte);
    });
    auto& receiver = w.board.keep<UartReceiver>(
        w.clock(), usart.tx_line(), std::function<UartFormat()>(format),
        std::function<void(const UartChar&)>([&coprocessor](const UartChar& c) {
            coprocessor.heard(uint8_t(c.data), c.framing_error);
        }));
    receiver.enable(true);
    GpioPort& reset_port = *w.chip.gpio[0];
    GpioPort& boot_port = *w.chip.gpio[2];
    auto pins = [&coprocessor, &reset_port, &boot_port](uint32_t) {
        coprocessor.set_pins(reset_port.port_drive(kResetPin).value_or(true),
                             boot_port.port_drive(kBootSelectPin).value_or(true));
    };
    reset_port.after_write(pins);
    boot_port.after_write(pins);
}

// A serial port, on its kernel clock: PCLK, SYSCLK, HSI16 or LSE by its selection. The ports
// take the HAL's order in Chip::usart; their TX and RX lines can be traced; the co-processor
// sits on USART2.
ChipBlock* wire_usart(Wire& w) {
    struct Port {
        std::string_view name;
        int apb; // the bus whose PCLK the first selection is
        rows::KernelClock kernel;
    };
    static constexpr Port kPorts[] = {
        {"USART1", 2, rows::kernel_clock_of("USART1")},
        {"USART2", 1, rows::kernel_clock_of("USART2")},
        {"USART3", 1, rows::kernel_clock_of("USART3")},
        {"UART4", 1, rows::kernel_clock_of("UART4")},
        {"UART5", 1, rows::kernel_clock_of("UART5")},
        {"USART6", 1, rows::kernel_clock_of("USART6")},
    };
    size_t index = 0;
    while (index < std::size(kPorts) && kPorts[index].name != w.row.name) {
        ++index;
    }
    const auto line = rows::line_of(w.row.name);
    if (index == std::size(kPorts) || !line) {
        throw ModelError(std::string(w.row.name) + " is not a serial port of the HAL");
    }
    const Port& port = kPorts[index];
    Rcc& rcc = *w.chip.rcc;
    // SYSCLK is the clock the core runs on (the AHB prescaler is 1 on this board).
    auto kernel_hz = [&rcc, &port, &clock = w.clock()]() -> uint32_t {
        const uint32_t selection = rcc.value(port.kernel.ccipr_offset) & port.kernel.mask;
        switch (selection >> __builtin_ctz(port.kernel.mask)) {
        case 0:
            return rcc.pclk_hz(port.apb);
        case 1:
            return clock.core_hz();
        case 2:
            return (rcc.value(offsetof(RccRegisters, CR)) & stm32u5::rcc::cr::HSIRDY) ? 16'000'000
                                                                                      : 0;
        default:
            return rcc.lse_ready() ? 32'768 : 0;
        }
    };
    Usart& usart = w.attach<Usart>(std::string(w.row.name), w.clock(), w.cpu(), *line,
                                   std::function<uint32_t()>(kernel_hz));
    w.chip.usart[index] = &usart;
    std::string lower(w.row.name);
    for (char& c : lower) {
        c = char(tolower(c));
    }
    w.chip.signals.emplace_back(lower + ".tx", &usart.tx_line());
    w.chip.signals.emplace_back(lower + ".rx", &usart.rx_line());
    if (port.name == "USART2") {
        attach_coprocessor(w, usart);
    }
    return &usart;
}

// A kernel clock by its two-bit selection: PCLK of bus `apb`, SYSCLK (the clock the core runs
// on: the AHB prescaler is 1 on this board), HSI16, or MSIK.
uint32_t selected_clock_hz(const Rcc& rcc, const Clock& clock, const rows::KernelClock& kernel,
                           int apb) {
    const uint32_t selection = rcc.value(kernel.ccipr_offset) & kernel.mask;
    switch (selection >> __builtin_ctz(kernel.mask)) {
    case 0:
        return rcc.pclk_hz(apb);
    case 1:
        return clock.core_hz();
    case 2:
        return (rcc.value(offsetof(RccRegisters, CR)) & stm32u5::rcc::cr::HSIRDY) ? 16'000'000 : 0;
    default:
        return 0; // MSIK: not a clock this board's buses run on
    }
}

void add_signals(Wire& w, std::initializer_list<std::pair<const char*, Signal*>> lines) {
    std::string lower(w.row.name);
    for (char& c : lower) {
        c = char(tolower(c));
    }
    for (const auto& [line, signal] : lines) {
        w.chip.signals.emplace_back(lower + "." + line, signal);
    }
}

// The charger as a device on I2C1. Its physical model is brought to the bus's device time
// before every transfer, so the status and ADC words a read sees are those of that moment.
class ChargerOnI2c : public I2cDevice {
  public:
    ChargerOnI2c(parts::Bq25798& charger, Clock& clock) : charger_(charger), clock_(clock) {}
    bool start(bool read) override {
        charger_.advance(clock_.nanoseconds());
        return charger_.address(parts::kBq25798Address, read);
    }
    bool write(uint8_t byte) override { return charger_.write(byte); }
    uint8_t read() override { return charger_.read(); }
    void stop() override { charger_.stop(); }

  private:
    parts::Bq25798& charger_;
    Clock& clock_;
};

constexpr uint32_t kChargerIntPin = 6; // PC6, pulled up on the board

// The charger with its battery: on I2C1 at its address, its INT line on PC6 (open drain,
// pulled up), and its power-path switch, which switches the device off or power-cycles it.
void wire_charger(Wire& w, I2c& i2c) {
    Board& board = w.board;
    Clock& clock = w.clock();
    // VBUS is what the USB-C port's source gives before any contract.
    parts::Bq25798Options options = w.options<parts::Bq25798Options>();
    const parts::UsbSource& source = w.options<parts::UsbSource>();
    options.input = {source.vbus_mv(), source.current_ma()};
    auto& charger = board.keep<parts::Bq25798>(options);
    w.chip.charger = &charger;
    i2c.attach(parts::kBq25798Address, board.keep<ChargerOnI2c>(charger, clock));
    GpioPort& port_c = *w.chip.gpio[2];
    port_c.drive(kChargerIntPin, true);
    charger.on_int([&port_c, &charger, &clock](bool level) {
        port_c.drive(kChargerIntPin, level);
        if (!level) {
            // The pulse ends on the charger's own time.
            clock.schedule_at_ns(
                clock.nanoseconds() + parts::Bq25798::kIntPulseNs,
                [&charger, &clock] { charger.advance(clock.nanoseconds()); }, "charger INT");
        }
    });
    charger.on_power_switch([&board, &rcc = *w.chip.rcc](uint8_t mode) {
        if (mode == parts::Bq25798::kPowerReset) {
            // The charger cuts the system's power and restores it: a power-on reset.
            rcc.note_reset_cause(stm32u5::rcc::csr::BORRSTF.mask);
            board.end_boot(BootEnd::Reset, "the charger power-cycled the system (BQ25798 "
                                           "system power reset)");
        }
        board.end_boot(BootEnd::PowerOff,
                       mode == parts::Bq25798::kPowerShipMode
                           ? "the charger switched the device off (BQ25798 ship mode)"
                           : "the charger switched the device off (BQ25798 shutdown mode)");
    });
}

// I2C1, on PCLK1 by default; the charger sits on it, and test devices attach by address.
ChipBlock* wire_i2c(Wire& w) {
    static constexpr rows::KernelClock kernel = rows::kernel_clock_of("I2C1");
    I2c& i2c = w.attach<I2c>(std::string(w.row.name), w.clock(),
                             std::function<uint32_t()>([&rcc = *w.chip.rcc, &clock = w.clock()] {
                                 return selected_clock_hz(rcc, clock, kernel, 1);
                             }));
    add_signals(w, {{"scl", &i2c.scl()}, {"sda", &i2c.sda()}});
    wire_charger(w, i2c);
    return &i2c;
}

// SPI1, on PCLK2 by default; the back display's controller sits on it, selected by PA6.
ChipBlock* wire_spi(Wire& w) {
    static constexpr rows::KernelClock kernel = rows::kernel_clock_of("SPI1");
    Spi& spi = w.attach<Spi>(std::string(w.row.name), w.clock(),
                             std::function<uint32_t()>([&rcc = *w.chip.rcc, &clock = w.clock()] {
                                 return selected_clock_hz(rcc, clock, kernel, 2);
                             }));
    constexpr uint32_t kChipSelectPin = 6; // PA6, the back display's CS
    w.chip.gpio[0]->on_edge([&spi](uint32_t, uint32_t pin, bool rising) {
        if (pin == kChipSelectPin) {
            spi.chip_select(rising);
        }
    });
    add_signals(w, {{"sck", &spi.sck()}, {"mosi", &spi.mosi()}, {"cs", &spi.cs()}});
    return &spi;
}

// A DMA controller: a bus master with one interrupt line per channel, in line order.
ChipBlock* wire_dma(Wire& w) {
    std::vector<uint32_t> lines;
    while (const auto line = rows::line_of(w.row.name, uint32_t(lines.size()))) {
        lines.push_back(*line);
    }
    BusMaster& master =
        w.board.keep<BusMaster>(w.board.bus(), w.board.memory(), std::string(w.row.name));
    return &w.attach<Dma>(std::string(w.row.name), w.row.size, w.clock(), w.cpu(), master, lines);
}

// SAI1 on PLL1 P, asking GPDMA1 for its words on request line SAI1_A.
ChipBlock* wire_sai(Wire& w) {
    static constexpr rows::KernelClock kernel = rows::kernel_clock_of("SAI1");
    Rcc& rcc = *w.chip.rcc;
    auto kernel_hz = [&rcc]() -> uint32_t {
        const uint32_t selection =
            (rcc.value(kernel.ccipr_offset) & kernel.mask) >> __builtin_ctz(kernel.mask);
        return selection == stm32u5::rcc::ccipr2::Sai1Pll1P ? rcc.pll1_hz('P') : 0;
    };
    // GPDMA1's row may be wired after this one: found on the first request.
    auto request = [&board = w.board, dma = static_cast<Dma*>(nullptr)]() mutable {
        if (!dma) {
            dma = &board.model<Dma>("GPDMA1");
        }
        dma->request(stm32u5::dma::request::SAI1_A);
    };
    return &w.attach<Sai>(std::string(w.row.name), w.clock(), std::function<uint32_t()>(kernel_hz),
                          std::function<void()>(request));
}

// The USB PHY's reference for each OTGHSPHYCR.CLKSEL the PHY accepts.
uint32_t phy_reference_hz(uint32_t clksel) {
    switch (clksel) {
    case 3:
        return 16'000'000;
    case 8:
        return 19'200'000;
    case 9:
        return 20'000'000;
    case 10:
        return 24'000'000;
    case 11:
        return 32'000'000;
    case 14:
        return 26'000'000;
    default:
        return 0;
    }
}

// OTG_HS and its PHY: the PHY runs when its bus clock is on, SYSCFG enables it on a kernel
// clock (OTGHSSEL: HSE, PLL1 P, or either halved) that matches its CLKSEL, and the USB
// booster supplies it.
ChipBlock* wire_otg_hs(Wire& w) {
    static constexpr rows::KernelClock kernel = rows::kernel_clock_of("OTG_HS");
    static constexpr const rows::BusClock* phy_clock = rows::bus_clock("OTGHSPHY");
    namespace phycr = stm32u5::syscfg::otghsphycr;
    Rcc& rcc = *w.chip.rcc;
    Syscfg& syscfg = *w.chip.syscfg;
    Pwr& pwr = *w.chip.pwr;
    auto phy_running = [&rcc, &syscfg, &pwr]() {
        const uint32_t selection =
            (rcc.value(kernel.ccipr_offset) & kernel.mask) >> __builtin_ctz(kernel.mask);
        const uint32_t source = (selection & 1) ? rcc.pll1_hz('P') : rcc.hse_hz();
        const uint32_t kernel_hz = (selection & 2) ? source / 2 : source;
        const uint32_t cr = syscfg.value(offsetof(stm32u5::syscfg::Registers, OTGHSPHYCR));
        const bool supplied =
            pwr.value(offsetof(stm32u5::pwr::Registers, VOSR)) & stm32u5::pwr::vosr::USBBOOSTRDY;
        return rcc.clock_enabled(phy_clock->enable_offset, phy_clock->bit) && (cr & phycr::EN) &&
               supplied && kernel_hz != 0 && kernel_hz == phy_reference_hz(phycr::CLKSEL.in(cr));
    };
    return &w.attach<OtgHs>(std::string(w.row.name), w.clock(), std::function<bool()>(phy_running));
}

// What --usb-input plugs into the USB-C port, on CC1: its Type-C advertisement and, for a PD
// charger, its messages. VBUS, which the charger sees, follows the source's contract.
void wire_usb_port(Wire& w, Ucpd& ucpd) {
    const parts::UsbSource& usb = w.options<parts::UsbSource>();
    if (!usb.attached()) {
        return;
    }
    parts::UsbPdSourceConfig config;
    config.typec_ma = usb.current_ma();
    config.pd = usb.kind == parts::UsbSource::Kind::Pd;
    config.supplies.assign(usb.supplies.begin(), usb.supplies.begin() + usb.supply_count);
    auto& source = w.board.keep<parts::UsbPdSource>(config);
    if (parts::Bq25798* charger = w.chip.charger) {
        source.on_vbus([charger, &clock = w.clock()](uint32_t mv, uint32_t ma) {
            charger->advance(clock.nanoseconds());
            charger->set_input({mv, ma});
        });
    }
    ucpd.attach_partner(source);
}

// UCPD1 with the USB-C port's CC lines; its bytes move by GPDMA1's requests.
ChipBlock* wire_ucpd(Wire& w) {
    Dma& gpdma = w.board.model<Dma>("GPDMA1");
    const auto line = rows::line_of(w.row.name);
    if (!line) {
        throw ModelError(std::string(w.row.name) +
                         " has no interrupt line in the chip description");
    }
    Ucpd& ucpd = w.attach<Ucpd>(std::string(w.row.name), w.clock(), w.cpu(), *line,
                                [&gpdma](uint32_t request) { gpdma.request(request); });
    add_signals(w, {{"cc1", &ucpd.cc1()}, {"cc2", &ucpd.cc2()}});
    wire_usb_port(w, ucpd);
    return &ucpd;
}

ChipBlock* wire_dbgmcu(Wire& w) {
    w.chip.dbgmcu = &w.attach<Dbgmcu>();
    return nullptr;
}

ChipBlock* wire_itm(Wire& w) {
    w.chip.itm = &w.attach<Itm>(
        [&board = w.board](const uint8_t* data, size_t size) { board.serial_bytes(data, size); });
    return nullptr;
}

// The core's own blocks, which the core model attaches itself.
ChipBlock* wire_core(Wire&) {
    return nullptr;
}

// The wiring table: one function per model kind, in the order the kinds are built (a
// function may use the models of the kinds above it), with the board options of its models
// and of the parts it attaches.
struct Wiring {
    std::string_view kind;
    WireFunction wire;
    std::array<OptionsFunction, 2> options{};
};
constexpr Wiring kWiring[] = {
    {"Pwr", wire_pwr},
    {"Rcc", wire_rcc, {Rcc::options}},
    {"Flash", wire_flash, {FactoryData::options, FlashController::options}},
    {"ICache", wire_icache},
    {"Exti", wire_exti},
    {"Gpio", wire_gpio},
    {"Syscfg", wire_syscfg},
    {"Rtc", wire_rtc},
    {"Tamp", wire_tamp},
    {"Rng", wire_rng, {Rng::options}},
    {"Sdmmc", wire_sdmmc, {parts::sd_card_options}},
    {"Dma", wire_dma},
    {"Usart", wire_usart, {parts::siwx917_options}},
    {"Sai", wire_sai},
    {"OtgHs", wire_otg_hs},
    {"I2c", wire_i2c, {parts::bq25798_options, parts::usb_source_options}},
    {"Spi", wire_spi},
    {"Ucpd", wire_ucpd},
    {"Dbgmcu", wire_dbgmcu},
    {"Itm", wire_itm},
    {"Dwt", wire_core},
    {"Scs", wire_core},
};

constexpr bool every_kind_is_wired() {
    for (const rows::Peripheral& row : rows::kPeripherals) {
        bool found = false;
        for (const Wiring& w : kWiring) {
            found = found || w.kind == row.kind;
        }
        if (!found) {
            return false;
        }
    }
    return true;
}
static_assert(every_kind_is_wired(), "a block of chip.def has no wiring function");

// The bus clock gate and the reset bit of a block, from its row.
void gate(Rcc& rcc, const rows::Peripheral& row, ChipBlock& block) {
    const rows::BusClock* clock = rows::clock_of(row);
    if (!clock) {
        return;
    }
    block.set_clock_gate(rcc.clock_gate(clock->enable_offset, clock->bit));
    if (clock->resettable()) {
        rcc.on_peripheral_reset(clock->reset_offset(), clock->bit, [&block] { block.reset(); });
    }
}

// --- What survives a reset ---------------------------------------------------------------

// A state file of the chip: loaded now (a missing file keeps the fresh state), saved when the
// boot ends.
void keep_state(Board& board, const char* file, const char (&kind)[5], uint32_t version,
                size_t payload_size, const std::function<void(state_file::Reader&)>& load,
                std::function<void(state_file::Writer&)> save) {
    BoardFolder& folder = board.folder();
    std::vector<uint8_t> bytes(state_file::HeaderSize + payload_size);
    if (folder.load_exact(file, bytes)) {
        try {
            const auto payload = state_file::unwrap(kind, version, payload_size, bytes,
                                                    "state file " + folder.file(file).string());
            state_file::Reader in(payload);
            load(in);
        } catch (const state_file::Refused& refused) {
            throw BoardFolder::Refused(std::string(refused.what()) +
                                       " (move it away to start that part of the device fresh)");
        }
    }
    board.on_boot_end([&folder, file, &kind, version, save = std::move(save)] {
        state_file::Writer out;
        save(out);
        folder.save(file, state_file::wrap(kind, version, out.data()));
    });
}

constexpr char kBackupKind[5] = "BKDM";
constexpr char kOptionKind[5] = "OPTB";
constexpr char kFactoryKind[5] = "OTPD";
constexpr char kResetFlagsKind[5] = "RSTF";
constexpr size_t kBackupPayload = 4 + 11 * 4 + 9 * 4 + 12 * 4 + 32 * 4;

void load_state(Board& board) {
    Chip& c = board.chip();
    keep_state(
        board, kBackupDomainFile, kBackupKind, 1, kBackupPayload,
        [&c](state_file::Reader& in) {
            c.rcc->load_backup_domain(in);
            c.rtc->load(in);
            c.tamp->load(in);
        },
        [&c](state_file::Writer& out) {
            c.rcc->save_backup_domain(out);
            c.rtc->save(out);
            c.tamp->save(out);
        });
    keep_state(
        board, kOptionBytesFile, kOptionKind, 1, 4,
        [&c](state_file::Reader& in) { c.flash->load_option_bytes(in.u32()); },
        [&c](state_file::Writer& out) { out.u32(c.flash->stored_option_bytes()); });
    // A device without this file was just powered on (the reset value's flags).
    keep_state(
        board, kResetFlagsFile, kResetFlagsKind, 1, 4,
        [&c](state_file::Reader& in) { c.rcc->set_reset_flags(in.u32()); },
        [&c, &board](state_file::Writer& out) {
            out.u32(board.ending_as() == BootEnd::PowerLoss
                        ? Rcc::kPowerOnResetFlags
                        : c.rcc->next_boot_reset_flags(board.ending_as() == BootEnd::Reset));
        });
    keep_state(
        board, kFactoryDataFile, kFactoryKind, 1, FactoryData::kStateSize,
        [&c](state_file::Reader& in) { c.factory->load(in); },
        [&c](state_file::Writer& out) { c.factory->save(out); });
}

} // namespace

void wire_board(Board& board) {
    Chip& chip = board.chip();
    std::vector<std::pair<const rows::Peripheral*, ChipBlock*>> gated;
    for (const Wiring& wiring : kWiring) {
        for (const rows::Peripheral& row : rows::kPeripherals) {
            if (row.kind == wiring.kind) {
                Wire w{board, row, chip};
                if (ChipBlock* block = wiring.wire(w)) {
                    gated.emplace_back(&row, block);
                }
            }
        }
    }
    for (const auto& [row, block] : gated) {
        gate(*chip.rcc, *row, *block);
    }
    load_state(board);
}

std::vector<BoardOption> board_options() {
    std::vector<BoardOption> all;
    for (const Wiring& wiring : kWiring) {
        for (OptionsFunction options : wiring.options) {
            if (options) {
                const BoardOptionList list = options();
                all.insert(all.end(), list.begin(), list.end());
            }
        }
    }
    // The board's own: its power.
    const BoardOptionList cut = power_cut_options();
    all.insert(all.end(), cut.begin(), cut.end());
    return all;
}

} // namespace sim
