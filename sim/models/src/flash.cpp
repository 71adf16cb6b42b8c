/*
 * Simulates the flash controller: its registers, its key locks and the timed operations that
 * change main flash, OTP and option bytes. Firmware writes to memory arrive through a port, gather
 * in a buffer and start a program operation once the buffer is full; erases and option programming
 * start from NSCR. These operations go through begin(), which raises BSY, records the operation
 * and schedules its completion on the shared clock. The contents change only at completion, and
 * only if no error was attached meanwhile. lose_power() instead leaves the memory as an
 * interrupted operation would.
 */
#include "sim/models/flash.h"

#include <algorithm>
#include <array>
#include <cstddef>

#include "sim/power_loss.h"
#include "stm32u5/flash.h"
#include "stm32u5/memory_map.h"

namespace sim {

namespace {

using R = stm32u5::flash::Registers;
namespace sr = stm32u5::flash::nssr;
namespace cr = stm32u5::flash::nscr;
namespace f = stm32u5::flash;

// BSY and WDW are not listed because the model itself raises and drops them as operations and the
// write buffer progress.
constexpr uint32_t kSrClearable = sr::EOP | sr::Errors | sr::OPTWERR;
constexpr uint32_t kCrWritable = cr::PG | cr::PER | cr::MER1 | cr::PNB | cr::BKER | cr::BWR |
                                 cr::MER2 | cr::STRT | cr::OPTSTRT | cr::EOPIE | cr::ERRIE |
                                 cr::OBL_LAUNCH | cr::OPTLOCK | cr::LOCK;
// Software cannot clear these; only the key sequences do.
constexpr uint32_t kCrSetOnly = cr::OPTLOCK | cr::LOCK;

bool all_equal(std::span<const uint8_t> bytes, uint8_t value) {
    return std::all_of(bytes.begin(), bytes.end(), [value](uint8_t b) { return b == value; });
}

} // namespace

// A memory the image reads directly and writes only through the controller.
class FlashController::Port : public Peripheral {
  public:
    Port(FlashController& controller, Target target, std::string name)
        : controller_(controller), target_(target), name_(std::move(name)) {}
    std::string_view name() const override { return name_; }
    // Assembles the value low byte first, so bytes 78 56 34 12 read as 0x12345678. Bytes beyond
    // the end of the memory contribute zero.
    uint32_t read(uint32_t offset, uint32_t size) override {
        const auto memory = controller_.memory(target_);
        uint32_t value = 0;
        for (uint32_t i = 0; i < size && offset + i < memory.size(); ++i) {
            value |= uint32_t(memory[offset + i]) << (8 * i);
        }
        return value;
    }
    void write(uint32_t offset, uint32_t value, uint32_t size) override {
        controller_.program_word(target_, offset, value, size);
    }

  private:
    FlashController& controller_;
    Target target_;
    std::string name_;
};

FlashController::FlashController(Clock& clock, std::span<uint8_t> main, std::span<uint8_t> otp,
                                 const FlashOptions& options)
    : ChipBlock("FLASH", kSize), clock_(clock), main_(main), otp_(otp), options_(options),
      main_port_(std::make_unique<Port>(*this, Target::Main, "flash memory")),
      otp_port_(std::make_unique<Port>(*this, Target::Otp, "OTP memory")),
      stored_optr_(options.factory_optr) {
    add({.name = "ACR", .offset = offsetof(R, ACR), .writable = 0x0000790F});
    add({.name = "NSKEYR", .offset = offsetof(R, NSKEYR), .on_write = [this](uint32_t, uint32_t n) {
             // The key is wiped from the register before it is judged, so it cannot be read back.
             reg(offsetof(R, NSKEYR)).value = 0;
             write_key(n);
         }});
    add({.name = "SECKEYR", .offset = offsetof(R, SECKEYR), .writable = 0});
    add({.name = "OPTKEYR",
         .offset = offsetof(R, OPTKEYR),
         .on_write = [this](uint32_t, uint32_t n) {
             reg(offsetof(R, OPTKEYR)).value = 0;
             write_option_key(n);
         }});
    add({.name = "PDKEY1R", .offset = offsetof(R, PDKEY1R), .writable = 0});
    add({.name = "PDKEY2R", .offset = offsetof(R, PDKEY2R), .writable = 0});
    add({.name = "NSSR",
         .offset = offsetof(R, NSSR),
         .writable = 0,
         .write_one_to_clear = kSrClearable});
    add({.name = "SECSR", .offset = offsetof(R, SECSR), .writable = 0});
    add({.name = "NSCR",
         .offset = offsetof(R, NSCR),
         .reset_value = cr::LOCK | cr::OPTLOCK,
         .writable = kCrWritable,
         .on_write = [this](uint32_t o, uint32_t n) { write_nscr(o, n); }});
    add({.name = "SECCR", .offset = offsetof(R, SECCR), .reset_value = 0x80000000, .writable = 0});
    add({.name = "ECCR", .offset = offsetof(R, ECCR), .writable = 0});
    add({.name = "OPSR", .offset = offsetof(R, OPSR), .writable = 0});
    add({.name = "OPTR", .offset = offsetof(R, OPTR), .reset_value = stored_optr_});
    add({.name = "NSBOOTADD0R", .offset = offsetof(R, NSBOOTADD0R), .reset_value = 0x0800007F});
    add({.name = "NSBOOTADD1R", .offset = offsetof(R, NSBOOTADD1R), .reset_value = 0x0BF9007F});
    // The option register changes only with both locks open.
    set_write_gate([this](uint32_t offset) -> const char* {
        // Both locks are tested together: either bit being set is enough to refuse the write. A
        // null result lets the write through.
        const bool locked =
            offset == offsetof(R, OPTR) && (value(offsetof(R, NSCR)) & (cr::LOCK | cr::OPTLOCK));
        return locked ? "with the flash or its options locked (NSCR.LOCK, OPTLOCK)" : nullptr;
    });
}

FlashController::~FlashController() {
    // The scheduled completion captures this object, so it must not outlive it.
    if (operation_event_) {
        clock_.cancel(operation_event_);
    }
}

Peripheral& FlashController::main_port() {
    return *main_port_;
}
Peripheral& FlashController::otp_port() {
    return *otp_port_;
}

uint32_t& FlashController::sr() {
    return reg(offsetof(R, NSSR)).value;
}
uint32_t& FlashController::cr() {
    return reg(offsetof(R, NSCR)).value;
}

uint32_t FlashController::base(Target target) const {
    return target == Target::Main ? stm32u5::address::Flash : stm32u5::address::Otp;
}

// Replaces both the stored option word and the visible register at once, without locks, keys or
// programming time.
void FlashController::load_option_bytes(uint32_t optr) {
    stored_optr_ = optr;
    reg(offsetof(R, OPTR)).value = optr;
}

// --- Locks ------------------------------------------------------------------------------------

void FlashController::write_key(uint32_t key) {
    // Keys matter only while LOCK is set. key_step_ counts the accepted keys, so 0 expects Key1
    // and 1 expects Key2.
    if (!(cr() & cr::LOCK)) {
        return;
    }
    const uint32_t expected = key_step_ == 0 ? f::Key1 : f::Key2;
    // Once locked out, even the right key ends up here and reports a bus error again.
    if (key_lockout_ || key != expected) {
        // A wrong sequence locks the control register until the next reset.
        key_lockout_ = true;
        key_step_ = 0;
        if (bus_error_) {
            bus_error_(stm32u5::address::FLASH + offsetof(R, NSKEYR));
        }
        return;
    }
    if (++key_step_ == 2) {
        key_step_ = 0;
        cr() &= ~cr::LOCK;
    }
}

void FlashController::write_option_key(uint32_t key) {
    // The option keys count only after LOCK has been opened, so the NSKEYR sequence has to come
    // first.
    if ((cr() & cr::LOCK) || !(cr() & cr::OPTLOCK)) {
        return;
    }
    const uint32_t expected = option_key_step_ == 0 ? f::OptKey1 : f::OptKey2;
    if (option_key_lockout_ || key != expected) {
        option_key_lockout_ = true;
        option_key_step_ = 0;
        if (bus_error_) {
            bus_error_(stm32u5::address::FLASH + offsetof(R, OPTKEYR));
        }
        return;
    }
    if (++option_key_step_ == 2) {
        option_key_step_ = 0;
        cr() &= ~cr::OPTLOCK;
    }
}

// On entry the register already holds the new value. This method corrects it where the hardware
// would not accept the write, then starts whatever the newly set bits request. Comparing old and
// new values makes the start bits act on their rising edge, so rewriting NSCR with STRT still set
// does not start a second erase.
void FlashController::write_nscr(uint32_t old_value, uint32_t new_value) {
    uint32_t& value = cr();
    if (old_value & cr::LOCK) {
        value = old_value; // a locked control register ignores writes
        return;
    }
    // Writing 0 to a lock bit leaves it set, while writing 1 closes the lock.
    value |= old_value & kCrSetOnly;
    // Closing LOCK closes OPTLOCK too, so both key sequences are needed again to change options.
    if (value & cr::LOCK) {
        value |= cr::OPTLOCK;
    }
    // Dropping PG or BWR with a half-filled buffer throws the buffer away.
    if (buffer_size_ && (~new_value & old_value & (cr::PG | cr::BWR))) {
        abort_buffer();
        fail(sr::PGSERR);
    }
    const bool busy = sr() & sr::BSY;
    if ((new_value & cr::STRT) && !(old_value & cr::STRT) && !busy) {
        start_page_erase();
    }
    if ((new_value & cr::OPTSTRT) && !(old_value & cr::OPTSTRT) && !busy) {
        // The old value decides, so a single write cannot benefit from a lock state it changes
        // itself. A refused request is removed from the register.
        if (old_value & cr::OPTLOCK) {
            value &= ~cr::OPTSTRT;
        } else {
            start_option_programming();
        }
    }
    if ((new_value & cr::OBL_LAUNCH) && !(old_value & cr::OBL_LAUNCH) &&
        !(old_value & cr::OPTLOCK)) {
        ++option_reloads_;
        value &= ~cr::OBL_LAUNCH;
        // The reload brings back the stored word, so an OPTR value that was written but never
        // programmed with OPTSTRT is lost here. The callback runs last and therefore sees the
        // restored register.
        reg(offsetof(R, OPTR)).value = stored_optr_;
        if (option_reload_) {
            option_reload_();
        }
    }
}

// --- Operations -------------------------------------------------------------------------------

void FlashController::fail(uint32_t flags) {
    sr() |= flags;
    // An end time of zero marks an operation still running. Attaching the flags to it makes the
    // completion in begin() skip the change, which is how callers refuse an operation that still
    // takes its normal time.
    if (!operations_.empty() && operations_.back().end_ns == 0) {
        operations_.back().errors |= flags;
    }
}

// Records and times an operation whose kind, address and data the caller has already filled in.
// The apply function runs at the due time and only if the operation has no errors, so a caller may
// still reject it with fail() straight after this returns.
void FlashController::begin(Operation op, uint32_t duration_us,
                            std::function<void(Operation&)> apply) {
    // Numbering starts at 1, and the fault options compare against this number.
    const uint32_t number = ++operations_started_;
    op.start_ns = clock_.nanoseconds();
    op.due_ns = op.start_ns + uint64_t(duration_us) * 1000;
    operations_.push_back(std::move(op));
    // The completion finds its record by index, because a reference could go stale if the
    // container grows.
    const size_t index = operations_.size() - 1;
    sr() |= sr::BSY;
    if (operation_start_) {
        operation_start_(operations_[index]);
    }
    // No completion is scheduled, so the change is not applied and the record keeps an end time of
    // zero.
    if (number == options_.stuck_busy_at) {
        return; // BSY stays set for good
    }
    operation_event_ = clock_.schedule_at_ns(
        operations_[index].due_ns,
        [this, index, number, apply = std::move(apply)] {
            operation_event_ = 0;
            Operation& done = operations_[index];
            done.end_ns = clock_.nanoseconds();
            // An injected failure takes the place of the change: the flags are raised and the
            // contents stay as they were.
            if (number == options_.error_at) {
                done.errors |= options_.error_flags;
                sr() |= options_.error_flags;
            } else if (done.errors == 0) {
                apply(done);
            }
            // BSY and the start bits drop after the contents have changed, so firmware that waits
            // on BSY finds the new data.
            sr() &= ~sr::BSY;
            cr() &= ~(cr::STRT | cr::OPTSTRT);
            // EOP depends on EOPIE; firmware that leaves it clear sees the end by BSY dropping.
            if (cr() & cr::EOPIE) {
                sr() |= sr::EOP;
            }
        },
        "FLASH operation");
}

void FlashController::start_page_erase() {
    const uint32_t control = cr();
    if (!(control & cr::PER)) {
        return;
    }
    if ((control & cr::PG) || buffer_size_ || earlier_error()) {
        fail(sr::PGSERR);
        return;
    }
    Operation op{.kind = Operation::Kind::PageErase};
    op.bank = (control & cr::BKER) ? 1 : 0;
    op.page = cr::PNB.in(control);
    // Pages are numbered across both banks. With 64 pages per bank, page 3 of bank 1 is page 67 of
    // the memory.
    const uint32_t offset = (op.bank * pages_per_bank() + op.page) * kPageSize;
    op.address = stm32u5::address::Flash + offset;
    const bool exists = op.page < pages_per_bank();
    begin(std::move(op), options_.times.page_erase_us, [this, offset](Operation&) {
        std::fill_n(main_.begin() + offset, kPageSize, uint8_t(0xFF));
        if (contents_changed_) {
            contents_changed_();
        }
    });
    // This has to follow begin(), so that the error attaches to this erase and stops its fill.
    // With 64 pages per bank, page 70 of bank 0 would otherwise wipe page 6 of bank 1.
    if (!exists) {
        fail(sr::OPERR); // no such page in this part
    }
}

// Captures OPTR at the start, so later register writes do not affect the word being programmed.
// The stored word changes at completion, and a reload through OBL_LAUNCH reads it from there.
void FlashController::start_option_programming() {
    Operation op{.kind = Operation::Kind::OptionBytes};
    const uint32_t optr = value(offsetof(R, OPTR));
    for (int i = 0; i < 4; ++i) {
        op.data.push_back(uint8_t(optr >> (8 * i)));
    }
    begin(std::move(op), options_.times.option_bytes_us,
          [this, optr](Operation&) { stored_optr_ = optr; });
}

// An operation may start only once the error flags of earlier ones are cleared.
bool FlashController::earlier_error() {
    return sr() & (sr::PROGERR | sr::WRPERR | sr::PGAERR | sr::SIZERR | sr::PGSERR | sr::OPTWERR);
}

// Forgets the gathered words without touching the memory or any error flag. start_program() also
// uses it, after taking its copy of the data.
void FlashController::abort_buffer() {
    buffer_size_ = 0;
    buffer_filled_ = 0;
    sr() &= ~sr::WDW;
}

// Gathers 32-bit writes into one aligned unit, a quad-word or, with BWR set, a burst. The first
// word opens the window and fixes its target, offset and size; later words must fall inside it.
// The word that completes the unit starts the operation.
void FlashController::program_word(Target target, uint32_t offset, uint32_t value, uint32_t size) {
    const uint32_t control = cr();
    if ((control & cr::LOCK) || !(control & cr::PG) ||
        (control & (cr::PER | cr::MER1 | cr::MER2))) {
        abort_buffer();
        fail(sr::PGSERR);
        return;
    }
    if (size != 4) {
        abort_buffer();
        fail(sr::SIZERR);
        return;
    }
    const bool burst = control & cr::BWR;
    const uint32_t unit = burst ? f::BurstSize : f::QuadWord;
    if (buffer_size_ == 0) {
        if (earlier_error()) {
            fail(sr::PGSERR);
            return;
        }
        // A unit must be opened at its own start, so the first word cannot be one from its middle.
        // Bursts into OTP are refused the same way.
        if (offset % unit != 0 || (burst && target == Target::Otp)) {
            fail(sr::PGAERR);
            return;
        }
        buffer_target_ = target;
        buffer_offset_ = offset;
        buffer_size_ = unit;
        buffer_.assign(unit, 0xFF);
        buffer_filled_ = 0;
        sr() |= sr::WDW;
    } else if (target != buffer_target_ || offset < buffer_offset_ ||
               offset >= buffer_offset_ + buffer_size_ || buffer_size_ != unit) {
        // A word outside the window, or a change of unit size midway, also throws away the words
        // gathered so far.
        abort_buffer();
        fail(sr::PGAERR);
        return;
    }
    const uint32_t word = (offset - buffer_offset_) / 4;
    for (int i = 0; i < 4; ++i) {
        buffer_[word * 4 + i] = uint8_t(value >> (8 * i));
    }
    // One bit per word lets the words arrive in any order. Writing the same word twice replaces
    // its data without counting as progress.
    buffer_filled_ |= 1u << word;
    // A 16-byte unit has four words, so the full mask is 0xF. The shift is done in 64 bits because
    // a unit of 32 words would shift a 32-bit one by its whole width, which is undefined.
    if (buffer_filled_ == uint32_t((uint64_t(1) << (buffer_size_ / 4)) - 1)) {
        start_program();
    }
}

void FlashController::start_program() {
    const Target target = buffer_target_;
    const uint32_t offset = buffer_offset_;
    const bool burst = buffer_size_ == f::BurstSize;
    Operation op{.kind = burst ? Operation::Kind::Burst : Operation::Kind::QuadWord};
    op.address = base(target) + offset;
    op.data = buffer_;
    // The operation holds its own copy by now, so the buffer can be released and WDW dropped
    // before BSY rises.
    abort_buffer();
    // A quad-word can be programmed only over erased cells, unless it writes all zeros.
    const auto cells = memory(target).subspan(offset, op.data.size());
    uint32_t errors = 0;
    // Each quad-word is checked by itself, but a single bad one refuses the whole burst, since any
    // error on the operation suppresses the copy.
    for (size_t q = 0; q < op.data.size(); q += f::QuadWord) {
        const auto data = std::span<const uint8_t>(op.data).subspan(q, f::QuadWord);
        if (!all_equal(cells.subspan(q, f::QuadWord), 0xFF) && !all_equal(data, 0x00)) {
            errors |= sr::PROGERR;
        }
    }
    const uint32_t duration = burst ? options_.times.burst_us : options_.times.quad_word_us;
    begin(std::move(op), duration, [this, target, offset](Operation& done) {
        // A plain copy is enough: the earlier check leaves only erased cells, which take any data,
        // or data of all zeros.
        std::copy(done.data.begin(), done.data.end(), memory(target).begin() + offset);
        if (target == Target::Main && contents_changed_) {
            contents_changed_();
        }
    });
    // Reported after begin() so the flags belong to this operation, which still keeps the flash
    // busy for its usual time.
    if (errors) {
        fail(errors);
    }
}

// Applies the effect of power failing now. Nothing happens if no operation is running or if the
// running one already has an error, since that one would not have changed the memory.
void FlashController::lose_power() {
    if (operations_.empty() || operations_.back().end_ns != 0 || operations_.back().errors) {
        return;
    }
    const Operation& op = operations_.back();
    // Built from the address and start time alone, so repeating the same run passes the same seed.
    const uint64_t seed = op.address ^ (op.start_ns << 16);
    if (op.kind == Operation::Kind::PageErase) {
        const uint32_t offset = op.address - stm32u5::address::Flash;
        if (offset + kPageSize > main_.size()) {
            return;
        }
        static const std::array<uint8_t, f::QuadWord> kErased = [] {
            std::array<uint8_t, f::QuadWord> erased{};
            erased.fill(0xFF);
            return erased;
        }();
        // An erase works on the whole page at once, so each of its quad-words is left partway,
        // with its own seed.
        for (uint32_t q = 0; q < kPageSize; q += f::QuadWord) {
            lose_power_while_changing(main_.subspan(offset + q, f::QuadWord), kErased, seed + q);
        }
    } else if (op.kind != Operation::Kind::OptionBytes) {
        // The record holds an absolute address and no target, so the target is worked out from the
        // address range.
        const Target target =
            op.address >= base(Target::Otp) && op.address < base(Target::Otp) + otp_.size()
                ? Target::Otp
                : Target::Main;
        const auto cells = memory(target).subspan(op.address - base(target), op.data.size());
        // The quad-words are programmed one after the other over the operation's time.
        const uint64_t elapsed = clock_.nanoseconds() - op.start_ns;
        // At least 1, to avoid dividing by zero when the operation time is configured as zero.
        const uint64_t span = std::max<uint64_t>(op.due_ns - op.start_ns, 1);
        const size_t quad_words = op.data.size() / f::QuadWord;
        if (quad_words == 0) {
            return;
        }
        // With 8 quad-words over 400 us and power lost after 130 us, 130 * 8 / 400 gives 2: the
        // first two are complete, the third is caught midway and the rest are untouched. The
        // minimum keeps the index at 7 when the full time has elapsed.
        const size_t at = std::min<size_t>(size_t(elapsed * quad_words / span), quad_words - 1);
        std::copy_n(op.data.begin(), at * f::QuadWord, cells.begin());
        lose_power_while_changing(cells.subspan(at * f::QuadWord, f::QuadWord),
                                  std::span(op.data).subspan(at * f::QuadWord, f::QuadWord),
                                  seed + at);
    }
    if (contents_changed_) {
        contents_changed_();
    }
}

BoardOptionList FlashController::options() {
    using Group = BoardOption::Group;
    // The operation numbers given here count from 1 across programs, erases and option writes
    // together.
    return {
        number_option<FlashOptions>("--flash-error-at", "N",
                                    "the N-th flash operation (program, erase, option bytes) fails",
                                    Group::Fault, UINT32_MAX,
                                    [](FlashOptions& o, uint64_t v) { o.error_at = uint32_t(v); }),
        number_option<FlashOptions>(
            "--flash-error-flags", "BITS",
            "status flags it raises (default 0x8, PROGERR; 0x2000 OPTWERR)", Group::Fault,
            UINT32_MAX, [](FlashOptions& o, uint64_t v) { o.error_flags = uint32_t(v); }),
        number_option<FlashOptions>(
            "--flash-stuck-busy-at", "N", "the flash stays busy after its N-th operation starts",
            Group::Fault, UINT32_MAX,
            [](FlashOptions& o, uint64_t v) { o.stuck_busy_at = uint32_t(v); }),
    };
}

} // namespace sim
