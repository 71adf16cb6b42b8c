/*
 * Assembles the simulated microcontroller. build_chip_models creates the models, puts them on the
 * bus, and joins them with callbacks for clock gates, resets, interrupts and clock rates. The
 * result sits in file-scope state that chip() and chip_options() hand out, and only for the board
 * that was built last. Order matters: PWR and RCC come first because later wiring captures them,
 * and saved state is loaded last because it is poured straight into the finished models.
 */
#include "sim/models/chip.h"

#include <link.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <vector>

#include "sim/board.h"
#include "sim/models/chip_block.h"
#include "sim/models/exti.h"
#include "sim/models/factory_data.h"
#include "sim/models/flash.h"
#include "sim/models/gpio.h"
#include "sim/models/icache.h"
#include "sim/models/pwr.h"
#include "sim/models/rcc.h"
#include "sim/models/rng.h"
#include "sim/models/rtc.h"
#include "sim/models/sdmmc.h"
#include "sim/models/state_file.h"
#include "sim/models/syscfg.h"
#include "sim/models/tamp.h"
#include "sim/parts/card_image.h"
#include "sim/parts/sd_card.h"
#include "stm32u5/chip.h"
#include "stm32u5/flash.h"
#include "stm32u5/irq.h"
#include "stm32u5/memory_map.h"
#include "stm32u5/rcc.h"
#include "stm32u5/scb.h"

namespace sim {

namespace {

namespace chip_address = stm32u5::address;
using RccRegisters = stm32u5::rcc::Registers;

// The bus window that attach() gives every register block, and also the size of the DBGMCU block.
constexpr uint32_t kBlockSize = 0x400;
constexpr uint32_t kDbgmcuIdcode = 0x30010481; // STM32U59x/5Ax, revision X

// The models outlive nothing but the board; one board runs per process.
Board* g_board = nullptr;
// Holds plain pointers. The board owns the models made through attach(), while the factory data
// and the card belong to the unique_ptrs below.
Chip g_chip;
ChipOptions g_options;
std::unique_ptr<FactoryData> g_factory;
std::unique_ptr<parts::CardImage> g_card_image;
// Declared after g_card_image because the card is given a raw pointer to the image: static
// destruction runs in reverse, so the card goes first.
std::unique_ptr<parts::SdCard> g_card;

// Highest core clock of each voltage range, and per flash wait state in range 1..4.
constexpr uint32_t kRangeLimitHz[5] = {0, 160'000'000, 110'000'000, 55'000'000, 25'000'000};
// Indexed as [range][wait states]. Row 0 is a filler so that the range number can be used
// directly. No entry exceeds the limit of its range, which is why the rows flatten out: range 3
// stays at 55 MHz from two wait states on.
constexpr uint32_t kWaitStateLimitHz[5][5] = {
    {},
    {32'000'000, 64'000'000, 96'000'000, 128'000'000, 160'000'000},
    {30'000'000, 60'000'000, 90'000'000, 110'000'000, 110'000'000},
    {24'000'000, 48'000'000, 55'000'000, 55'000'000, 55'000'000},
    {12'000'000, 25'000'000, 25'000'000, 25'000'000, 25'000'000},
};

// Called by RCC through on_core_clock, and reads the voltage range and flash latency as they are
// at that moment. The two checks are independent: 100 MHz in range 3 with 4 wait states breaks
// both, since each limit there is 55 MHz.
void check_core_clock(uint32_t hz) {
    const int range = g_chip.pwr->voltage_range();
    const uint32_t latency = g_chip.flash->value(offsetof(stm32u5::flash::Registers, ACR)) & 0xF;
    if (hz > kRangeLimitHz[range]) {
        g_chip.rcc->note_violation("core clock " + std::to_string(hz) + " Hz above voltage range " +
                                   std::to_string(range));
    }
    // The table has five columns, so a latency of 5 or more is not looked up; the range limit
    // above still applies to it.
    if (latency < 5 && hz > kWaitStateLimitHz[range][latency]) {
        g_chip.rcc->note_violation("core clock " + std::to_string(hz) + " Hz with " +
                                   std::to_string(latency) + " flash wait states");
    }
}

// A state file of the chip: loaded now (a missing file keeps the fresh state), saved when the
// boot ends.
void keep_state(Board& board, const char* file, const char (&kind)[5], uint32_t version,
                size_t payload_size, const std::function<void(state_file::Reader&)>& load,
                std::function<void(state_file::Writer&)> save) {
    // The load happens inside this call, so everything `load` touches must already be built.
    BoardFolder& folder = board.folder();
    std::vector<uint8_t> bytes(state_file::HeaderSize + payload_size);
    if (folder.load_exact(file, bytes)) {
        try {
            const auto payload = state_file::unwrap(kind, version, payload_size, bytes,
                                                    "state file " + folder.file(file).string());
            state_file::Reader in(payload);
            load(in);
        } catch (const state_file::Refused& refused) {
            // Translated into the board folder's own exception type, so that callers handle one
            // kind of refusal, with a hint on how to get past it.
            throw BoardFolder::Refused(std::string(refused.what()) +
                                       " (move it away to start that part of the device fresh)");
        }
    }
    // This callback runs long after keep_state has returned. `kind` is held by reference and
    // `file` as a bare pointer, so both need static storage, and whatever `save` captured must
    // live until the boot ends.
    board.on_boot_end([&folder, file, &kind, version, save = std::move(save)] {
        state_file::Writer out;
        save(out);
        folder.save(file, state_file::wrap(kind, version, out.data()));
    });
}

// A model owned by the board, attached to the bus as one register block at `base`.
template <typename Model, typename... Args>
Model& attach(Board& board, uint32_t base, Args&&... args) {
    Model& model = board.add_model<Model>(std::forward<Args>(args)...);
    board.bus().attach(base, kBlockSize, model);
    return model;
}

// The card in the slot, over its image file. A missing default image is an empty slot; an
// image named by an option must exist, and one that cannot be such a card is refused.
void build_card(Board& board, const parts::SdCardOptions& options) {
    // The card goes before the image it points to. Clearing both first also means that the early
    // returns below leave an empty slot, even if an earlier build had a card.
    g_card.reset();
    g_card_image.reset();
    if (options.type == parts::SdCardType::None) {
        return;
    }
    const auto path =
        options.image.empty() ? board.folder().file(parts::kCardImageFile) : options.image;
    if (options.image.empty() && !std::filesystem::exists(path)) {
        return;
    }
    try {
        g_card_image = std::make_unique<parts::CardImage>(path);
        g_card = std::make_unique<parts::SdCard>(options.type, g_card_image.get(), options.faults);
    } catch (const parts::CardImage::Refused& refused) {
        throw BoardFolder::Refused(refused.what());
    }
}

// What a bus master reaches: the device's writable memories and, on this board, the image's
// own data, which sits in its window below 4 GiB instead of in SRAM.
uint8_t* bus_master_bytes(Memory& memory, uint32_t address, uint32_t size) {
    // Computed in 64 bits so that a range at the top of the address space does not wrap:
    // 0xFFFFFFF0 plus 0x20 gives 0x100000010, which then fails the bounds checks.
    const uint64_t end = uint64_t(address) + size;
    // A region that contains the start address settles the answer alone. A transfer that runs past
    // its end, or a region that is not writable, gives null without trying the image below.
    if (Memory::Region* region = memory.find(address)) {
        const bool inside = end <= uint64_t(region->base) + region->size;
        return inside && region->image_writable ? region->writable + (address - region->base)
                                                : nullptr;
    }
    struct Search {
        uint64_t begin, end;
        bool found = false;
    } search{address, end};
    // dl_iterate_phdr visits the ELF objects loaded in the host process. It takes a C callback, so
    // the lambda cannot capture and gets the Search through the void pointer. Returning 1 ends the
    // walk, 0 moves on to the next object.
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto& s = *static_cast<Search*>(data);
            for (int i = 0; i < info->dlpi_phnum; ++i) {
                const ElfW(Phdr)& ph = info->dlpi_phdr[i];
                const uint64_t start = info->dlpi_addr + ph.p_vaddr;
                // The whole range must fit in a single writable load segment that it does not
                // leave, and end at or below 4 GiB. p_memsz is used rather than the file size so
                // that zero-initialised data counts too.
                if (ph.p_type == PT_LOAD && (ph.p_flags & PF_W) && start <= s.begin &&
                    s.end <= start + ph.p_memsz && s.end <= (uint64_t(1) << 32)) {
                    s.found = true;
                    return 1;
                }
            }
            return 0;
        },
        &search);
    // For the image's own data the bus address is the host address, so it is cast and not
    // translated.
    return search.found ? reinterpret_cast<uint8_t*>(uintptr_t(address)) : nullptr;
}

// The kind tags are four characters plus the terminator, to fit the `const char (&)[5]` parameter
// of keep_state.
constexpr char kBackupKind[5] = "BKDM";
constexpr char kOptionKind[5] = "OPTB";
constexpr char kFactoryKind[5] = "OTPD";
// Comes to 260 bytes. It has to equal what RCC, RTC and TAMP write together in the save callback
// below, so a change to any of their saved layouts must be carried over here.
constexpr size_t kBackupPayload = 4 + 11 * 4 + 9 * 4 + 12 * 4 + 32 * 4;

} // namespace

ChipOptions& chip_options(Board& board) {
    // Called only for its check: a board other than the current one throws before the options are
    // handed out.
    chip(board);
    return g_options;
}

Chip& chip(Board& board) {
    // Boards are compared by address. Before the first build g_board is null, so any board is
    // refused.
    if (&board != g_board) {
        throw std::logic_error("the chip models belong to another board");
    }
    return g_chip;
}

void build_chip_models(Board& board) {
    g_board = &board;
    // Drops the pointers of an earlier build before new ones are filled in.
    g_chip = Chip{};
    // A copy, so changes made through chip_options() do not reach the board's own options. The
    // models below are given a reference to this copy.
    g_options = board.options().chip;
    const ChipOptions& options = g_options;
    Clock& clock = board.clock();
    Cpu& cpu = board.cpu();
    Chip& c = g_chip;

    c.pwr = &attach<Pwr>(board, chip_address::PWR, clock);
    c.rcc = &attach<Rcc>(board, chip_address::RCC, clock, options);
    Rcc& rcc = *c.rcc;
    // Turns an enable register and a bit number into the gate a block asks whether it is clocked;
    // the random generator, for example, uses bit 18 of AHB2ENR1.
    auto gate = [&rcc](uint32_t enr_offset, uint32_t bit) {
        return rcc.clock_gate(enr_offset, bit);
    };
    // PWR had to exist before RCC could be wired to it, so its own gate is added afterwards. The
    // links between the two are callbacks for the same reason.
    c.pwr->set_clock_gate(gate(offsetof(RccRegisters, AHB3ENR), 2));
    rcc.set_backup_writable([pwr = c.pwr] { return pwr->backup_writable(); });
    rcc.set_exception_raiser([&cpu](uint32_t n) { cpu.set_pending(n); });

    // Flash, its OTP area and the factory data of the system area.
    const auto flash_memory = board.memory().bytes("flash");
    const auto system_area = board.memory().bytes("otp");
    // The flash size is passed in KiB, so a 4 MiB flash gives 4096.
    g_factory =
        std::make_unique<FactoryData>(system_area, options, uint32_t(flash_memory.size() / 1024));
    c.factory = g_factory.get();
    c.flash = &attach<FlashController>(board, chip_address::FLASH, clock, flash_memory,
                                       system_area.first(FactoryData::kOtpSize), options);
    FlashController& flash = *c.flash;
    flash.set_clock_gate(gate(offsetof(RccRegisters, AHB1ENR), 8));
    // The flash contents and the OTP area are separate bus windows next to the controller's
    // register block, each with its own port into the same controller.
    board.bus().attach(chip_address::Flash, uint32_t(flash_memory.size()), flash.main_port());
    board.bus().attach(chip_address::Otp, FactoryData::kOtpSize, flash.otp_port());
    // Reported as a precise fault with BFARVALID and the address, so that the firmware's fault
    // handler can tell which access failed.
    flash.on_bus_error([&cpu](uint32_t at) {
        cpu.raise_fault(
            exception::BusFault,
            {.cfsr_bits = stm32u5::scb::cfsr::PRECISERR | stm32u5::scb::cfsr::BFARVALID,
             .address_valid = true,
             .address = at});
    });
    flash.on_option_reload([&board] {
        // Reloading the option bytes resets the device, as a system reset request does.
        namespace aircr = stm32u5::scb::aircr;
        // Goes through the bus like a firmware write, so the reset takes the usual path. AIRCR
        // ignores writes that lack the key.
        board.bus().write(stm32u5::device_address(&stm32u5::SCB().AIRCR),
                          aircr::VECTKEY.of(aircr::Key) | aircr::SYSRESETREQ, 4);
    });
    c.icache = &attach<ICache>(board, chip_address::ICACHE, clock);
    flash.on_contents_changed([icache = c.icache] { icache->flash_written(); });
    // check_core_clock reads g_chip.pwr and g_chip.flash without a null test, so it is registered
    // only once both are set.
    rcc.on_core_clock(check_core_clock);

    // Pins and their edge detection.
    c.exti =
        &attach<Exti>(board, chip_address::EXTI, [&cpu](uint32_t irq) { cpu.set_irq_line(irq); });
    for (uint32_t port = 0; port < chip_address::GpioPortCount; ++port) {
        // The port number serves three times: it picks the address, the enable bit and the reset
        // bit. Port 2 sits two strides above GPIOA and uses bit 2 of both AHB2ENR1 and AHB2RSTR1.
        GpioPort& p = attach<GpioPort>(
            board, chip_address::GPIOA + port * chip_address::GpioPortStride, clock, port);
        p.set_clock_gate(gate(offsetof(RccRegisters, AHB2ENR1), port));
        rcc.on_peripheral_reset(offsetof(RccRegisters, AHB2RSTR1), port, [&p] { p.reset(); });
        // Each port reports its edges to EXTI, which is why EXTI is attached before this loop.
        p.on_edge([exti = c.exti](uint32_t at, uint32_t pin, bool rising) {
            exti->pin_edge(at, pin, rising);
        });
        c.gpio[port] = &p;
    }
    c.syscfg = &attach<Syscfg>(board, chip_address::SYSCFG);
    c.syscfg->set_clock_gate(gate(offsetof(RccRegisters, APB3ENR), 1));
    rcc.on_peripheral_reset(offsetof(RccRegisters, APB3RSTR), 1, [s = c.syscfg] { s->reset(); });

    // The backup domain: RTC and TAMP behind the RTC's APB clock and PWR DBP.
    auto backup_writable = [pwr = c.pwr] { return pwr->backup_writable(); };
    c.rtc = &attach<Rtc>(board, chip_address::RTC, clock,
                         std::function<uint32_t()>([&rcc] { return rcc.rtc_clock_hz(); }),
                         std::function<bool()>(backup_writable));
    c.tamp = &attach<Tamp>(board, chip_address::TAMP, std::function<bool()>(backup_writable));
    // RTC and TAMP share a single enable bit. The casts give the initializer list one common
    // element type.
    for (ChipBlock* block : {static_cast<ChipBlock*>(c.rtc), static_cast<ChipBlock*>(c.tamp)}) {
        block->set_clock_gate(gate(offsetof(RccRegisters, APB3ENR), 21));
    }
    rcc.on_rtc_clock_change([rtc = c.rtc] { rtc->sync(); });
    // One reset request from RCC clears both blocks, since they belong to the same domain.
    rcc.on_backup_domain_reset([rtc = c.rtc, tamp = c.tamp] {
        rtc->backup_reset();
        tamp->backup_reset();
    });

    // The random generator, clocked from HSI48 (or HSI16) by CCIPR2.RNGSEL.
    auto rng_kernel_hz = [&rcc]() -> uint32_t {
        // Worked out anew at each call, so it follows later changes to the selection. A source
        // that is not ready counts as 0 Hz. Selection 1 is HSI48 halved, hence 24 MHz.
        switch (stm32u5::rcc::ccipr2::RNGSEL.in(rcc.value(offsetof(RccRegisters, CCIPR2)))) {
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
    c.rng = &attach<Rng>(board, chip_address::RNG, clock, std::function<uint32_t()>(rng_kernel_hz),
                         std::function<uint32_t()>([&rcc] { return rcc.hclk_hz(); }), options);
    c.rng->set_clock_gate(gate(offsetof(RccRegisters, AHB2ENR1), 18));
    rcc.on_peripheral_reset(offsetof(RccRegisters, AHB2RSTR1), 18, [rng = c.rng] { rng->reset(); });

    // The card slot behind SDMMC1, on its kernel clock (PLL1 P, or the 48 MHz clock).
    build_card(board, options.sd_card);
    // Null when the slot is empty. It must be set before the SDMMC model is built, which receives
    // it as its last argument.
    c.card = g_card.get();
    auto sdmmc_kernel_hz = [&rcc]() -> uint32_t {
        // Resolved at compile time from the chip tables; only the register value is read at run
        // time.
        constexpr const stm32u5::chip::KernelClock* kSelect =
            stm32u5::chip::kernel_clock_of("SDMMC1");
        if (rcc.value(kSelect->ccipr_offset) & kSelect->mask) {
            return rcc.pll1_hz('P');
        }
        return rcc.hsi48_ready() ? 48'000'000 : 0;
    };
    c.sdmmc = &attach<Sdmmc>(
        board, chip_address::SDMMC1, clock,
        Sdmmc::BusMaster([&memory = board.memory()](uint32_t at, uint32_t n) {
            return bus_master_bytes(memory, at, n);
        }),
        std::function<uint32_t()>(sdmmc_kernel_hz),
        std::function<void()>([&cpu] { cpu.set_irq_line(stm32u5::irq::SDMMC1); }), c.card);
    constexpr const stm32u5::chip::BusClock* kSdmmcClock = stm32u5::chip::bus_clock("SDMMC1");
    // Stops the build if the table has no reset for SDMMC1, because reset_offset() is used just
    // below.
    static_assert(kSdmmcClock->resettable());
    c.sdmmc->set_clock_gate(gate(kSdmmcClock->enable_offset, kSdmmcClock->bit));
    rcc.on_peripheral_reset(kSdmmcClock->reset_offset(), kSdmmcClock->bit,
                            [sdmmc = c.sdmmc] { sdmmc->reset(); });

    // A plain ChipBlock is enough here, as these registers only hold values.
    ChipBlock& dbgmcu = attach<ChipBlock>(board, chip_address::DBGMCU, "DBGMCU", kBlockSize);
    dbgmcu.add({.name = "IDCODE", .offset = 0x00, .reset_value = kDbgmcuIdcode, .writable = 0});
    dbgmcu.add({.name = "CR", .offset = 0x04, .writable = 0x00000006});
    for (uint32_t offset : {0x08u, 0x0Cu, 0x10u, 0x14u}) {
        // The name carries the offset in decimal, so 0x08 becomes "FZR8" and 0x14 becomes "FZR20".
        dbgmcu.add({.name = "FZR" + std::to_string(offset), .offset = offset});
    }
    c.dbgmcu = &dbgmcu;

    // What survives a reset.
    keep_state(
        board, kBackupDomainFile, kBackupKind, 1, kBackupPayload,
        [&c](state_file::Reader& in) {
            // The three blocks read one after another from a single stream, so this order must
            // match the save order below.
            c.rcc->load_backup_domain(in);
            c.rtc->load(in);
            c.tamp->load(in);
        },
        [&c](state_file::Writer& out) {
            c.rcc->save_backup_domain(out);
            c.rtc->save(out);
            c.tamp->save(out);
        });
    // The payload is a single 32-bit word, hence the size of 4.
    keep_state(
        board, kOptionBytesFile, kOptionKind, 1, 4,
        [&flash](state_file::Reader& in) { flash.load_option_bytes(in.u32()); },
        [&flash](state_file::Writer& out) { out.u32(flash.stored_option_bytes()); });
    keep_state(
        board, kFactoryDataFile, kFactoryKind, 1, FactoryData::kStateSize,
        [&c](state_file::Reader& in) { c.factory->load(in); },
        [&c](state_file::Writer& out) { c.factory->save(out); });
}

} // namespace sim
