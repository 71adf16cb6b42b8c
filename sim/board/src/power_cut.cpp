#include "sim/power_cut.h"

#include <cstdio>
#include <string>

#include "sim/board.h"
#include "sim/models/chip.h"
#include "sim/models/flash.h"
#include "sim/parts/sd_card.h"

namespace sim {

namespace {

std::string hex(uint32_t value) {
    char text[16];
    snprintf(text, sizeof text, "0x%08X", unsigned(value));
    return text;
}

// The cut of one boot: scheduled once its time is known, then the end of the boot.
class PowerCut {
  public:
    explicit PowerCut(Board& board) : board_(board) {}

    void at(uint64_t ns, std::string why) {
        if (scheduled_) {
            return;
        }
        scheduled_ = true;
        Clock& clock = board_.clock();
        clock.schedule_at_ns(
            std::max(ns, clock.nanoseconds()),
            [this, why = std::move(why)] {
                Chip& chip = board_.chip();
                chip.flash->lose_power();
                if (chip.card) {
                    chip.card->lose_power(board_.clock().nanoseconds());
                }
                board_.end_boot(BootEnd::PowerLoss, why);
            },
            "power cut");
    }

    uint64_t flash_operations = 0;
    uint64_t card_writes = 0;

  private:
    Board& board_;
    bool scheduled_ = false;
};

std::string flash_operation(const FlashController::Operation& op) {
    using Kind = FlashController::Operation::Kind;
    if (op.kind == Kind::PageErase) {
        return "page erase at " + hex(op.address);
    }
    return "programming " + std::to_string(op.data.size()) + " bytes at " + hex(op.address);
}

std::optional<std::string> set_cut(PowerCutOptions& cut, std::string_view text) {
    const auto count_after = [&text](std::string_view prefix) -> std::optional<uint64_t> {
        uint64_t n = 0;
        if (text.substr(0, prefix.size()) != prefix ||
            parse_number(text.substr(prefix.size()), UINT32_MAX, n) || n == 0) {
            return std::nullopt;
        }
        return n;
    };
    if (const auto flash = count_after("flash:")) {
        cut = {PowerCutOptions::At::FlashOperation, *flash, 0, cut.boot};
    } else if (const auto card = count_after("card:")) {
        cut = {PowerCutOptions::At::CardWrite, *card, 0, cut.boot};
    } else if (const auto seconds = parse_duration(text)) {
        cut = {PowerCutOptions::At::DeviceTime, 0, *seconds, cut.boot};
    } else {
        return "takes flash:N, card:N (N from 1) or a device time such as 1.5s or 200ms, not '" +
               std::string(text) + "'";
    }
    return std::nullopt;
}

} // namespace

BoardOptionList power_cut_options() {
    using Group = BoardOption::Group;
    return {
        text_option<PowerCutOptions>(
            "--power-cut", "WHEN",
            "cuts the power: flash:N halfway through the N-th flash erase or\n"
            "program; card:N while the card programs the N-th block written; or a\n"
            "device time into the boot (1.5s, 200ms). A flash erase or program in\n"
            "flight is left damaged, a card block in flight keeps its old contents;\n"
            "the next boot starts as after power-on",
            Group::Fault, set_cut),
        number_option<PowerCutOptions>(
            "--power-cut-boot", "N", "the boot the power cut falls in (default 1)", Group::Fault,
            UINT32_MAX, [](PowerCutOptions& o, uint64_t v) { o.boot = uint32_t(v); }),
    };
}

void arm_power_cut(Board& board) {
    const PowerCutOptions& options = board.option_values().of<PowerCutOptions>();
    if (options.at == PowerCutOptions::At::Nothing || options.boot != board.options().boot_number) {
        return;
    }
    PowerCut& cut = board.keep<PowerCut>(board);
    Chip& chip = board.chip();
    switch (options.at) {
    case PowerCutOptions::At::FlashOperation:
        chip.flash->on_operation_start(
            [&cut, n = options.count](const FlashController::Operation& op) {
                if (op.kind == FlashController::Operation::Kind::OptionBytes ||
                    ++cut.flash_operations != n) {
                    return;
                }
                cut.at(op.start_ns + (op.due_ns - op.start_ns) / 2,
                       "power cut during flash operation " + std::to_string(n) + " (" +
                           flash_operation(op) + ")");
            });
        break;
    case PowerCutOptions::At::CardWrite:
        if (chip.card) {
            chip.card->on_block_write(
                [&cut, &board, n = options.count](uint64_t block, uint64_t programmed_ns) {
                    if (++cut.card_writes != n) {
                        return;
                    }
                    const uint64_t now = board.clock().nanoseconds();
                    cut.at(now + (programmed_ns - now) / 2,
                           "power cut while the card programmed block " + std::to_string(block) +
                               " (write " + std::to_string(n) + ")");
                });
        }
        break;
    case PowerCutOptions::At::DeviceTime: {
        char text[48];
        snprintf(text, sizeof text, "power cut at device time %.9g s", options.seconds);
        cut.at(uint64_t(options.seconds * 1e9), text);
        break;
    }
    case PowerCutOptions::At::Nothing:
        break;
    }
}

} // namespace sim
