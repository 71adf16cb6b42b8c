/*
 * Simulates an SD card controller on top of a card model, with command and data paths that run as
 * timed events. A CMDR write leads from start_command() to finish_command(), where the card acts,
 * and then to the response event. Data starts from that response or from DTEN in start_data(), and
 * goes block by block through schedule_block() and next_block() until finish_data() or
 * stop_data(). Each path has one event id, which also marks it as busy. Events latch their flags
 * in STAR through raise(), which calls the interrupt if MASKR lets it.
 */
#include "sim/models/sdmmc.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <string>

#include "stm32u5/sdmmc.h"

namespace sim {

namespace {
using R = stm32u5::sdmmc::Registers;
namespace star = stm32u5::sdmmc::star;
namespace cmdr = stm32u5::sdmmc::cmdr;
namespace dctrl = stm32u5::sdmmc::dctrl;
namespace clkcr = stm32u5::sdmmc::clkcr;
using stm32u5::sdmmc::Response;

// Start and direction bits, 6 bits of index, 32 of argument, 7 of CRC and the end bit.
constexpr uint64_t kCommandBits = 48;
constexpr uint64_t kTurnaroundClocks = 8; // command end to response start (N_CR)
constexpr uint64_t kResponseTimeoutClocks = 64;
constexpr uint64_t kWriteStartClocks = 2;  // response end to the first written block (N_WR)
constexpr uint64_t kCrcTokenClocks = 8;    // a written block's CRC status token
constexpr uint32_t kMaskable = 0x1FE0FFFF; // MASKR bits that exist
} // namespace

// A null card stands for an empty slot: commands get no answer and reads time out.
Sdmmc::Sdmmc(Clock& clock, BusMaster& idma, std::function<uint32_t()> kernel_hz,
             std::function<void()> raise_irq, parts::SdCard* card)
    : ChipBlock("SDMMC1", kSize), clock_(clock), idma_(idma), kernel_hz_(std::move(kernel_hz)),
      raise_irq_(std::move(raise_irq)), card_(card) {
    add({.name = "POWER", .offset = offsetof(R, POWER), .writable = 0x1F});
    add({.name = "CLKCR", .offset = offsetof(R, CLKCR), .writable = 0x003FF3FF});
    add({.name = "ARGR", .offset = offsetof(R, ARGR)});
    add({.name = "CMDR",
         .offset = offsetof(R, CMDR),
         .writable = 0x0001FFFF,
         .on_write = [this](uint32_t, uint32_t n) {
             if (n & cmdr::CPSMEN) {
                 start_command(n);
             }
         }});
    add({.name = "RESPCMDR", .offset = offsetof(R, RESPCMDR), .writable = 0});
    add({.name = "RESP1R", .offset = offsetof(R, RESP1R), .writable = 0});
    add({.name = "RESP2R", .offset = offsetof(R, RESP2R), .writable = 0});
    add({.name = "RESP3R", .offset = offsetof(R, RESP3R), .writable = 0});
    add({.name = "RESP4R", .offset = offsetof(R, RESP4R), .writable = 0});
    add({.name = "DTIMER", .offset = offsetof(R, DTIMER)});
    add({.name = "DLENR", .offset = offsetof(R, DLENR), .writable = 0x01FFFFFF});
    add({.name = "DCTRL",
         .offset = offsetof(R, DCTRL),
         .writable = 0x00003FFF,
         .on_write = [this](uint32_t, uint32_t n) {
             // The reset comes before the start, so a write with both bits begins with an empty
             // FIFO. FIFORST does not stay set.
             if (n & dctrl::FIFORST) {
                 fifo_.clear();
                 reg(offsetof(R, DCTRL)).value &= ~uint32_t(dctrl::FIFORST);
             }
             if (n & dctrl::DTEN) {
                 // Data started by DTEN belongs to no command, so it is recorded with index and
                 // argument 0.
                 start_data(0, 0);
             }
         }});
    add({.name = "DCNTR", .offset = offsetof(R, DCNTR), .writable = 0, .on_read = [this](uint32_t) {
             return data_remaining_;
         }});
    add({.name = "STAR", .offset = offsetof(R, STAR), .writable = 0, .on_read = [this](uint32_t) {
             return status();
         }});
    add({.name = "ICR",
         .offset = offsetof(R, ICR),
         .writable = stm32u5::sdmmc::StaticFlags,
         .on_write = [this](uint32_t, uint32_t n) {
             // Writing 1 clears the latched flag in STAR. Bits that status() adds live are not
             // affected, and ICR itself reads as 0.
             reg(offsetof(R, STAR)).value &= ~n;
             reg(offsetof(R, ICR)).value = 0;
         }});
    add({.name = "MASKR",
         .offset = offsetof(R, MASKR),
         .writable = kMaskable,
         .on_write = [this](uint32_t, uint32_t) { update_irq(); }});
    add({.name = "ACKTIMER", .offset = offsetof(R, ACKTIMER), .writable = 0x01FFFFFF});
    add({.name = "IDMACTRLR", .offset = offsetof(R, IDMACTRLR), .writable = 0x7});
    add({.name = "IDMABSIZER", .offset = offsetof(R, IDMABSIZER), .writable = 0x1FE0});
    add({.name = "IDMABASER", .offset = offsetof(R, IDMABASER), .writable = 0xFFFFFFFC});
    add({.name = "IDMALAR", .offset = offsetof(R, IDMALAR)});
    add({.name = "IDMABAR", .offset = offsetof(R, IDMABAR), .writable = 0xFFFFFFFC});
    // The FIFO addresses are one queue: any of them reads the front word or appends at the end, so
    // block copies over the range work.
    for (uint32_t word = 0; word < stm32u5::sdmmc::FifoWords; ++word) {
        add({.name = "FIFOR" + std::to_string(word),
             .offset = uint32_t(offsetof(R, FIFOR)) + 4 * word,
             .on_read = [this](uint32_t) { return read_fifo(); },
             .on_write =
                 [this](uint32_t, uint32_t n) {
                     if (fifo_.size() < stm32u5::sdmmc::FifoWords) {
                         fifo_.push_back(n);
                     }
                 }});
    }
}

Sdmmc::~Sdmmc() {
    for (Clock::EventId id : {command_event_, data_event_}) {
        if (id) {
            clock_.cancel(id);
        }
    }
}

// Both paths stop without raising a flag, as their events are cancelled. The records of commands
// and transfers are kept.
void Sdmmc::reset() {
    RegisterBlock::reset();
    for (Clock::EventId* id : {&command_event_, &data_event_}) {
        if (*id) {
            clock_.cancel(*id);
            *id = 0;
        }
    }
    data_active_ = false;
    data_remaining_ = 0;
    fifo_.clear();
}

uint32_t Sdmmc::card_clock_hz() const {
    const uint32_t kernel = kernel_hz_ ? kernel_hz_() : 0;
    const uint32_t divider = clkcr::CLKDIV.in(value(offsetof(R, CLKCR)));
    // A divider of 0 passes the kernel clock through; otherwise it is divided by twice the value,
    // so 160 MHz with CLKDIV 2 gives 40 MHz.
    return divider == 0 ? kernel : kernel / (2 * divider);
}

uint32_t Sdmmc::bus_width() const {
    // Two codes stand for eight lines, so the two-bit field cannot index past the table.
    static constexpr uint32_t kWidths[] = {1, 4, 8, 8};
    return kWidths[clkcr::WIDBUS.in(value(offsetof(R, CLKCR)))];
}

bool Sdmmc::ddr() const {
    return (value(offsetof(R, CLKCR)) & clkcr::DDR) != 0;
}

bool Sdmmc::dma_on() const {
    return (value(offsetof(R, IDMACTRLR)) & stm32u5::sdmmc::idmactrlr::IDMAEN) != 0;
}

uint64_t Sdmmc::clocks_ns(uint64_t clocks) const {
    // A stopped clock is taken as 1 Hz to avoid dividing by zero. The result is rounded up, so an
    // event never comes early: 48 clocks at 400 kHz give 120000 ns. The product fits in 64 bits
    // for any 32-bit clock count, such as DTIMER.
    const uint64_t hz = std::max<uint32_t>(card_clock_hz(), 1);
    return (clocks * 1'000'000'000ull + hz - 1) / hz;
}

uint64_t Sdmmc::block_ns(uint32_t block_size) const {
    // Start bit, data, CRC16 and end bit on each data line; both edges carry data in DDR.
    uint64_t clocks = uint64_t(block_size) * 8 / bus_width() + 16;
    if (ddr()) {
        clocks /= 2;
    }
    return clocks_ns(clocks + 2);
}

void Sdmmc::raise(uint32_t flags) {
    // The flag is latched before the interrupt is called, so a handler finds it in STAR.
    reg(offsetof(R, STAR)).value |= flags;
    update_irq();
}

void Sdmmc::update_irq() {
    // Looks at the latched flags, not at the live bits that status() adds. The callback is made on
    // each call while an unmasked flag is set, not just when it first appears.
    if ((reg(offsetof(R, STAR)).value & value(offsetof(R, MASKR))) != 0 && raise_irq_) {
        raise_irq_();
    }
}

// Adds what can be told from the present state to the latched flags, so the busy and FIFO bits
// need no clearing.
uint32_t Sdmmc::status() {
    uint32_t s = reg(offsetof(R, STAR)).value;
    if (command_event_) {
        s |= star::CPSMACT;
    }
    if (data_active_) {
        s |= star::DPSMACT;
    }
    // The level can exceed the FIFO size, because next_block() queues a received block whole. The
    // comparisons therefore use "at least" and not equality.
    const size_t level = fifo_.size();
    if (level == 0) {
        s |= star::RXFIFOE | star::TXFIFOE;
    }
    if (level >= stm32u5::sdmmc::FifoWords / 2) {
        s |= star::RXFIFOHF;
    }
    if (level >= stm32u5::sdmmc::FifoWords) {
        s |= star::RXFIFOF | star::TXFIFOF;
    }
    if (level < stm32u5::sdmmc::FifoWords / 2) {
        s |= star::TXFIFOHE;
    }
    if (card_ && card_->busy(clock_.nanoseconds())) {
        s |= star::BUSYD0;
    }
    return s;
}

// An empty FIFO reads as 0 and raises no flag.
uint32_t Sdmmc::read_fifo() {
    if (fifo_.empty()) {
        return 0;
    }
    const uint32_t word = fifo_.front();
    fifo_.pop_front();
    return word;
}

void Sdmmc::start_command(uint32_t cmd) {
    // The id is also set while a response is awaited, so a new command is dropped until the
    // previous one is over.
    if (command_event_ ||
        stm32u5::sdmmc::power::PWRCTRL.in(value(offsetof(R, POWER))) != stm32u5::sdmmc::power::On) {
        return; // no clock on the bus: nothing is sent
    }
    // Taken now and handed to the event, so a later write to ARGR does not alter a command on its
    // way.
    const uint32_t argument = value(offsetof(R, ARGR));
    pending_command_ = cmd;
    // Flags of the previous command would otherwise be taken for this one's result.
    reg(offsetof(R, STAR)).value &= ~stm32u5::sdmmc::CommandFlags;
    // The card answers at the end of the command; its answer arrives after the turnaround.
    const uint64_t command_ns = clocks_ns(kCommandBits);
    command_event_ = clock_.schedule_at_ns(
        clock_.nanoseconds() + command_ns,
        [this, cmd, argument] {
            command_event_ = 0;
            finish_command(cmd, argument);
        },
        "SDMMC command");
}

void Sdmmc::finish_command(uint32_t cmd, uint32_t argument) {
    reg(offsetof(R, CMDR)).value &= ~uint32_t(cmdr::CPSMEN); // the command path is free again
    const uint32_t index = cmdr::CMDINDEX.in(cmd);
    const auto response_kind = Response(cmdr::WAITRESP.in(cmd));
    const uint64_t now = clock_.nanoseconds();
    std::optional<parts::CardResponse> answer;
    if (card_) {
        // The card carries out the command whether or not the controller expects a response.
        answer = card_->command(index, argument, now);
    }
    commands_.push_back({index, argument, answer.has_value(), card_clock_hz()});
    // Data stops before the response is awaited, so DABORT comes ahead of CMDREND.
    if (cmd & cmdr::CMDSTOP) {
        stop_data();
    }
    if (response_kind == Response::None) {
        raise(star::CMDSENT);
        return;
    }
    const bool long_response = response_kind == Response::Long;
    // A short answer takes 8 + 48 = 56 clocks and a long one 8 + 136 = 144. Without an answer the
    // wait is 64 clocks and ends in CTIMEOUT.
    const uint64_t wait_clocks =
        answer ? kTurnaroundClocks + (long_response ? 136 : 48) : kResponseTimeoutClocks;
    // Using the same id keeps CPSMACT set and the command path closed during the wait.
    command_event_ = clock_.schedule_at_ns(
        now + clocks_ns(wait_clocks),
        [this, cmd, answer, long_response, index, argument] {
            command_event_ = 0;
            if (!answer) {
                raise(star::CTIMEOUT);
                return;
            }
            // A long response carries no command index, so the field reads as ones.
            reg(offsetof(R, RESPCMDR)).value = long_response ? 0x3F : index;
            reg(offsetof(R, RESP1R)).value = answer->words[0];
            reg(offsetof(R, RESP2R)).value = answer->words[1];
            reg(offsetof(R, RESP3R)).value = answer->words[2];
            reg(offsetof(R, RESP4R)).value = answer->words[3] & ~1u; // the end bit reads as 0
            // Started before CMDREND is raised, so an interrupt handler already finds the data
            // path active. A command that timed out never gets here, and so starts no data.
            if (cmd & cmdr::CMDTRANS) {
                start_data(index, argument);
            }
            raise(star::CMDREND);
        },
        "SDMMC response");
}

// The index and argument serve only the record of transfers; the direction, length and block size
// come from DCTRL and DLENR as they stand now.
void Sdmmc::start_data(uint32_t index, uint32_t argument) {
    const uint32_t control = value(offsetof(R, DCTRL));
    data_to_card_ = (control & dctrl::DTDIR) == 0;
    // The field holds a power of two: 9 gives 512 bytes.
    data_block_size_ = 1u << dctrl::DBLOCKSIZE.in(control);
    data_remaining_ = value(offsetof(R, DLENR));
    data_offset_ = 0;
    first_block_ = true;
    data_active_ = data_remaining_ > 0;
    data_started_ns_ = clock_.nanoseconds();
    reg(offsetof(R, STAR)).value &= ~stm32u5::sdmmc::DataFlags;
    transfers_.push_back({index, argument, data_remaining_, data_block_size_, data_to_card_,
                          dma_on(), dma_on() ? value(offsetof(R, IDMABASER)) : 0, card_clock_hz(),
                          bus_width(), ddr()});
    // A length of 0 is recorded but moves nothing and raises no flag.
    if (!data_active_) {
        return;
    }
    if (data_to_card_) {
        schedule_block(clocks_ns(kWriteStartClocks));
        return;
    }
    // A card that sends nothing, or later than the data timeout, times out.
    const uint64_t access = card_ ? card_->access_ns(true) : UINT64_MAX;
    const uint64_t timeout = clocks_ns(value(offsetof(R, DTIMER)));
    // DTIMER counts card clocks, so the same value allows less time on a faster bus. The whole
    // timeout is waited out before DTIMEOUT is raised.
    if (!card_ || !card_->sending() || access > timeout) {
        data_event_ = clock_.schedule_at_ns(
            clock_.nanoseconds() + timeout,
            [this] {
                data_event_ = 0;
                finish_data(star::DTIMEOUT);
            },
            "SDMMC data timeout");
        return;
    }
    schedule_block(access);
}

// The event falls at the end of the block, when its bytes would have crossed the bus.
// data_busy_ns_ adds up the transfer time alone, without the waiting before it.
void Sdmmc::schedule_block(uint64_t delay_ns) {
    const uint64_t transfer = block_ns(data_block_size_);
    data_busy_ns_ += transfer;
    data_event_ = clock_.schedule_at_ns(
        clock_.nanoseconds() + delay_ns + transfer,
        [this] {
            data_event_ = 0;
            next_block();
        },
        "SDMMC data block");
}

bool Sdmmc::dma_to_memory(uint32_t address, const std::vector<uint8_t>& block) {
    try {
        for (size_t i = 0; i < block.size(); i += 4) {
            // Whole words are written, so a block that is not a multiple of 4 ends with zero bytes
            // in its last word.
            uint32_t word = 0;
            std::memcpy(&word, block.data() + i, std::min<size_t>(4, block.size() - i));
            idma_.write(address + uint32_t(i), word, 4);
        }
    } catch (const BusError&) {
        // Words written before the error stay in memory.
        return false;
    }
    return true;
}

bool Sdmmc::dma_from_memory(uint32_t address, std::vector<uint8_t>& block) {
    try {
        for (size_t i = 0; i < block.size(); i += 4) {
            const uint32_t word = idma_.read(address + uint32_t(i), 4);
            // Copies no more than what is left, as the last word may reach past the end of the
            // block.
            std::memcpy(block.data() + i, &word, std::min<size_t>(4, block.size() - i));
        }
    } catch (const BusError&) {
        return false;
    }
    return true;
}

void Sdmmc::next_block() {
    // The last block may be short: 1300 bytes in blocks of 512 go as 512, 512 and 276.
    const uint32_t size = std::min(data_block_size_, data_remaining_);
    std::vector<uint8_t> block(size);
    const bool dma = dma_on();
    const uint32_t address = value(offsetof(R, IDMABASER)) + data_offset_;
    // Memory is read before the card is involved, so a bus error leaves the card without a partial
    // block.
    if (dma && data_to_card_ && !dma_from_memory(address, block)) {
        finish_data(star::IDMATE);
        return;
    }
    const uint64_t now = clock_.nanoseconds();
    // A card on another bus width or data rate than the controller reads as bad CRCs.
    const bool bus_mismatch = card_ && (card_->bus_width() != bus_width() || card_->ddr() != ddr());
    parts::BlockResult result = parts::BlockResult::NoData;
    if (data_to_card_) {
        if (!dma) {
            // Without DMA the whole block must be queued by the time its transfer ends.
            if (fifo_.size() * 4 < size) {
                finish_data(star::TXUNDERR);
                return;
            }
            for (uint32_t i = 0; i < size; i += 4) {
                const uint32_t word = read_fifo();
                std::memcpy(block.data() + i, &word, std::min<uint32_t>(4, size - i));
            }
        }
        if (card_ && card_->receiving()) {
            // On a mismatch the card model is not given the block, so the data is not stored.
            result = bus_mismatch ? parts::BlockResult::CrcError : card_->receive_block(block, now);
        }
    } else if (card_ && card_->sending()) {
        // The card is asked even on a mismatch, so it moves on as if the block had been sent; the
        // controller then treats the data as damaged and passes none of it to memory or the FIFO.
        result = card_->send_block(block);
        if (bus_mismatch && result == parts::BlockResult::Ok) {
            result = parts::BlockResult::CrcError;
        }
        if (result == parts::BlockResult::Ok) {
            if (dma) {
                if (!dma_to_memory(address, block)) {
                    finish_data(star::IDMATE);
                    return;
                }
            } else {
                for (uint32_t i = 0; i < size; i += 4) {
                    uint32_t word = 0;
                    std::memcpy(&word, block.data() + i, std::min<uint32_t>(4, size - i));
                    fifo_.push_back(word);
                }
            }
        }
    }
    switch (result) {
    case parts::BlockResult::CrcError:
        finish_data(star::DCRCFAIL);
        return;
    // There is no card, or it is not in a state to take part. The data path stays active until
    // DTIMEOUT, which is counted from the start of the transfer and not from this block.
    case parts::BlockResult::NoData:
        data_event_ = clock_.schedule_at_ns(
            data_started_ns_ + clocks_ns(value(offsetof(R, DTIMER))),
            [this] {
                data_event_ = 0;
                finish_data(star::DTIMEOUT);
            },
            "SDMMC data timeout");
        return;
    case parts::BlockResult::Ok:
        break;
    }
    data_offset_ += size;
    data_remaining_ -= size;
    first_block_ = false;
    // Flags for success come once, after the last block; blocks before it pass without a flag.
    if (data_remaining_ == 0) {
        finish_data(star::DATAEND | star::DBCKEND);
        return;
    }
    if (data_to_card_) {
        // The next block waits for the card to program this one (D0 held low).
        schedule_block(clocks_ns(kCrcTokenClocks) + card_->program_ns());
    } else {
        // Getting here needs an Ok result, which only a card can give, so the pointer is valid.
        // Later blocks use the card's follow-on access time, unlike the first one in start_data().
        schedule_block(card_->access_ns(false));
    }
}

void Sdmmc::finish_data(uint32_t flags) {
    // Cleared before the flags are raised, so a handler sees DPSMACT gone. The remaining count is
    // kept, and after an error DCNTR shows how much was not moved.
    data_active_ = false;
    raise(flags);
}

void Sdmmc::stop_data() {
    if (data_event_) {
        clock_.cancel(data_event_);
        data_event_ = 0;
    }
    // A stop command after a finished transfer is normal and raises no DABORT.
    if (data_active_) {
        data_active_ = false;
        raise(star::DABORT);
    }
}

} // namespace sim
