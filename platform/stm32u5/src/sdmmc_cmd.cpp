#include "stm32u5/sdmmc_cmd.h"

namespace stm32u5::sdmmc {

namespace {

// Polls of the status register before a command is given up (the controller itself times
// out after 64 card clocks; this only guards against a controller that is not clocked).
constexpr uint32_t kCommandPolls = 10'000'000;

enum class Wait { Sent, Short, ShortNoCrc, Long };

uint32_t send(Registers& r, uint32_t index, uint32_t argument, Wait wait, uint32_t extra = 0) {
    static constexpr Response kResponse[] = {Response::None, Response::Short, Response::ShortNoCrc,
                                             Response::Long};
    r.ICR = CommandFlags;
    r.ARGR = argument;
    r.CMDR = cmdr::CMDINDEX.of(index) | cmdr::WAITRESP.of(uint32_t(kResponse[int(wait)])) |
             cmdr::CPSMEN | extra;
    const uint32_t done = wait == Wait::Sent
                              ? uint32_t(star::CMDSENT)
                              : uint32_t(star::CCRCFAIL | star::CMDREND | star::CTIMEOUT);
    uint32_t status = 0;
    for (uint32_t i = 0; i < kCommandPolls; ++i) {
        status = r.STAR;
        if ((status & done) && !(status & star::CPSMACT)) {
            break;
        }
    }
    r.ICR = CommandFlags;
    if (status & star::CTIMEOUT) {
        return error::CmdRspTimeout;
    }
    if ((status & star::CCRCFAIL) && wait != Wait::ShortNoCrc) {
        return error::CmdCrcFail;
    }
    if (!(status & done)) {
        return error::Timeout;
    }
    return error::None;
}

// A command with an R1 (or R1b) response: the response must be for this command and show no
// card error.
uint32_t send_r1(Registers& r, uint32_t index, uint32_t argument, uint32_t extra = 0) {
    if (const uint32_t e = send(r, index, argument, Wait::Short, extra)) {
        return e;
    }
    if (r.RESPCMDR != index) {
        return error::CmdCrcFail;
    }
    return card_status_errors(r.RESP1R);
}

} // namespace

uint32_t card_status_errors(uint32_t status) {
    if ((status & card_status::Errors) == 0) {
        return error::None;
    }
    static constexpr struct {
        uint32_t status_bit;
        uint32_t error;
    } kMap[] = {
        {1u << 31, error::AddrOutOfRange},
        {1u << 30, error::AddrMisaligned},
        {1u << 29, error::BlockLenErr},
        {1u << 28, error::EraseSeqErr},
        {1u << 27, error::BadEraseParam},
        {1u << 26, error::WriteProtViolation},
        {1u << 24, error::LockUnlockFailed},
        {1u << 23, error::ComCrcFailed},
        {1u << 22, error::IllegalCmd},
        {1u << 21, error::CardEccFailed},
        {1u << 20, error::CcErr},
        {1u << 18, error::StreamReadUnderrun},
        {1u << 17, error::StreamWriteOverrun},
        {1u << 16, error::CidCsdOverwrite},
        {1u << 15, error::WpEraseSkip},
        {1u << 14, error::CardEccDisabled},
        {1u << 13, error::EraseReset},
        {1u << 3, error::AkeSeqErr},
    };
    for (const auto& entry : kMap) {
        if (status & entry.status_bit) {
            return entry.error;
        }
    }
    return error::GeneralUnknownErr;
}

void configure_bus(Registers& r, const BusConfig& config) {
    const uint32_t widbus = config.bus_width == 8 ? 2 : config.bus_width == 4 ? 1 : 0;
    r.CLKCR.modify(clkcr::CLKDIV | clkcr::PWRSAV | clkcr::WIDBUS | clkcr::HWFC_EN | clkcr::DDR |
                       clkcr::NEGEDGE,
                   clkcr::CLKDIV.of(config.clock_div) | (config.power_save ? clkcr::PWRSAV : 0u) |
                       clkcr::WIDBUS.of(widbus) | (config.hw_flow_control ? clkcr::HWFC_EN : 0u) |
                       (config.ddr ? clkcr::DDR : 0u));
}

void power_on(Registers& r) {
    r.POWER.modify(power::PWRCTRL, power::PWRCTRL.of(power::On));
}

void power_off(Registers& r) {
    r.POWER.modify(power::PWRCTRL, 0);
}

bool powered(Registers& r) {
    return power::PWRCTRL.in(r.POWER) == power::On;
}

void configure_data(Registers& r, const DataConfig& config) {
    r.DTIMER = config.timeout_clocks;
    r.DLENR = config.length;
    r.DCTRL = dctrl::DBLOCKSIZE.of(config.block_size_log2) | (config.to_card ? 0u : dctrl::DTDIR);
}

uint32_t read_fifo(Registers& r) {
    return r.FIFOR;
}

uint32_t cmd_go_idle_state(Registers& r) {
    return send(r, 0, 0, Wait::Sent);
}

uint32_t cmd_op_condition(Registers& r, uint32_t argument, uint32_t* ocr) {
    if (const uint32_t e = send(r, 1, argument, Wait::ShortNoCrc)) {
        return e;
    }
    *ocr = r.RESP1R;
    return error::None;
}

uint32_t cmd_send_cid(Registers& r, uint32_t cid[4]) {
    if (const uint32_t e = send(r, 2, 0, Wait::Long)) {
        return e;
    }
    cid[0] = r.RESP1R;
    cid[1] = r.RESP2R;
    cid[2] = r.RESP3R;
    cid[3] = r.RESP4R;
    return error::None;
}

uint32_t cmd_set_rel_add(Registers& r, uint16_t* rca) {
    if (const uint32_t e = send(r, 3, 0, Wait::Short)) {
        return e;
    }
    if (r.RESPCMDR != 3) {
        return error::CmdCrcFail;
    }
    const uint32_t response = r.RESP1R;
    // R6: the address, then status bits 23, 22, 19 and 12..0 of the card status.
    if (response & (1u << 15)) {
        return error::ComCrcFailed;
    }
    if (response & (1u << 14)) {
        return error::IllegalCmd;
    }
    if (response & (1u << 13)) {
        return error::GeneralUnknownErr;
    }
    *rca = uint16_t(response >> 16);
    return error::None;
}

uint32_t cmd_set_rel_add_mmc(Registers& r, uint16_t rca) {
    return send_r1(r, 3, uint32_t(rca) << 16);
}

uint32_t cmd_switch(Registers& r, uint32_t argument) {
    return send_r1(r, 6, argument);
}

uint32_t cmd_sel_desel(Registers& r, uint16_t rca) {
    return send_r1(r, 7, uint32_t(rca) << 16);
}

uint32_t cmd_oper_cond(Registers& r) {
    // 2.7-3.6 V and the check pattern 0xAA, which the card echoes.
    if (const uint32_t e = send(r, 8, 0x1AA, Wait::Short)) {
        return e;
    }
    return (r.RESP1R & 0xFFF) == 0x1AA ? error::None : error::UnsupportedFeature;
}

uint32_t cmd_send_ext_csd(Registers& r) {
    return send_r1(r, 8, 0, cmdr::CMDTRANS);
}

uint32_t cmd_send_csd(Registers& r, uint16_t rca, uint32_t csd[4]) {
    if (const uint32_t e = send(r, 9, uint32_t(rca) << 16, Wait::Long)) {
        return e;
    }
    csd[0] = r.RESP1R;
    csd[1] = r.RESP2R;
    csd[2] = r.RESP3R;
    csd[3] = r.RESP4R;
    return error::None;
}

uint32_t cmd_stop_transfer(Registers& r) {
    return send_r1(r, 12, 0, cmdr::CMDSTOP);
}

uint32_t cmd_send_status(Registers& r, uint16_t rca, uint32_t* status) {
    if (const uint32_t e = send(r, 13, uint32_t(rca) << 16, Wait::Short)) {
        return e;
    }
    *status = r.RESP1R;
    return error::None;
}

uint32_t cmd_block_length(Registers& r, uint32_t length) {
    return send_r1(r, 16, length);
}

uint32_t cmd_read_single_block(Registers& r, uint32_t address) {
    return send_r1(r, 17, address, cmdr::CMDTRANS);
}

uint32_t cmd_read_multi_block(Registers& r, uint32_t address) {
    return send_r1(r, 18, address, cmdr::CMDTRANS);
}

uint32_t cmd_write_single_block(Registers& r, uint32_t address) {
    return send_r1(r, 24, address, cmdr::CMDTRANS);
}

uint32_t cmd_write_multi_block(Registers& r, uint32_t address) {
    return send_r1(r, 25, address, cmdr::CMDTRANS);
}

uint32_t cmd_app_command(Registers& r, uint16_t rca) {
    return send_r1(r, 55, uint32_t(rca) << 16);
}

uint32_t cmd_bus_width(Registers& r, uint32_t width_code) {
    return send_r1(r, 6, width_code);
}

uint32_t cmd_status_register(Registers& r) {
    return send_r1(r, 13, 0, cmdr::CMDTRANS);
}

uint32_t cmd_app_oper_command(Registers& r, uint32_t argument, uint32_t* ocr) {
    if (const uint32_t e = send(r, 41, argument, Wait::ShortNoCrc)) {
        return e;
    }
    *ocr = r.RESP1R;
    return error::None;
}

uint32_t cmd_send_scr(Registers& r) {
    return send_r1(r, 51, 0, cmdr::CMDTRANS);
}

} // namespace stm32u5::sdmmc
