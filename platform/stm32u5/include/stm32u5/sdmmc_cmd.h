// The command layer of the SDMMC controller: send a command and check its response, set up
// the data path, read the FIFO. Errors come back as single bits of `sdmmc::error` (several
// at once only where a response reports several card errors).
#pragma once

#include <cstdint>

#include "stm32u5/sdmmc.h"

namespace stm32u5::sdmmc {

namespace error {
inline constexpr uint32_t None = 0;
inline constexpr uint32_t CmdCrcFail = 1u << 0;
inline constexpr uint32_t DataCrcFail = 1u << 1;
inline constexpr uint32_t CmdRspTimeout = 1u << 2;
inline constexpr uint32_t DataTimeout = 1u << 3;
inline constexpr uint32_t TxUnderrun = 1u << 4;
inline constexpr uint32_t RxOverrun = 1u << 5;
inline constexpr uint32_t AddrMisaligned = 1u << 6;
inline constexpr uint32_t BlockLenErr = 1u << 7;
inline constexpr uint32_t EraseSeqErr = 1u << 8;
inline constexpr uint32_t BadEraseParam = 1u << 9;
inline constexpr uint32_t WriteProtViolation = 1u << 10;
inline constexpr uint32_t LockUnlockFailed = 1u << 11;
inline constexpr uint32_t ComCrcFailed = 1u << 12;
inline constexpr uint32_t IllegalCmd = 1u << 13;
inline constexpr uint32_t CardEccFailed = 1u << 14;
inline constexpr uint32_t CcErr = 1u << 15;
inline constexpr uint32_t GeneralUnknownErr = 1u << 16;
inline constexpr uint32_t StreamReadUnderrun = 1u << 17;
inline constexpr uint32_t StreamWriteOverrun = 1u << 18;
inline constexpr uint32_t CidCsdOverwrite = 1u << 19;
inline constexpr uint32_t WpEraseSkip = 1u << 20;
inline constexpr uint32_t CardEccDisabled = 1u << 21;
inline constexpr uint32_t EraseReset = 1u << 22;
inline constexpr uint32_t AkeSeqErr = 1u << 23;
inline constexpr uint32_t InvalidVoltRange = 1u << 24;
inline constexpr uint32_t AddrOutOfRange = 1u << 25;
inline constexpr uint32_t RequestNotApplicable = 1u << 26;
inline constexpr uint32_t Param = 1u << 27;
inline constexpr uint32_t UnsupportedFeature = 1u << 28;
inline constexpr uint32_t Busy = 1u << 29;
inline constexpr uint32_t Dma = 1u << 30;
inline constexpr uint32_t Timeout = 1u << 31;
} // namespace error

// Card status bits (R1).
namespace card_status {
inline constexpr uint32_t Errors = 0xFDFFE008;
inline constexpr uint32_t CardIsLocked = 1u << 25;
inline constexpr uint32_t SwitchError = 1u << 7; // MMC
inline constexpr Field<9, 4> CURRENT_STATE;
} // namespace card_status

// The controller's clock and bus.
struct BusConfig {
    uint32_t clock_div = 0;
    uint32_t bus_width = 1; // 1, 4 or 8 bits
    bool power_save = false;
    bool hw_flow_control = true;
    bool ddr = false;
};
void configure_bus(Registers& r, const BusConfig& config);
void power_on(Registers& r);
void power_off(Registers& r);
bool powered(Registers& r);

// A data phase, set up before the command that starts it.
struct DataConfig {
    uint32_t timeout_clocks;
    uint32_t length;
    uint32_t block_size_log2; // 3: 8 bytes, 6: 64, 9: 512
    bool to_card;
};
void configure_data(Registers& r, const DataConfig& config);
uint32_t read_fifo(Registers& r);

// The commands, each returning error bits. An argument `rca` is the card's relative
// address (placed in bits 31..16 by the function).
uint32_t cmd_go_idle_state(Registers& r);                                      // CMD0
uint32_t cmd_op_condition(Registers& r, uint32_t argument, uint32_t* ocr);     // CMD1 (MMC)
uint32_t cmd_send_cid(Registers& r, uint32_t cid[4]);                          // CMD2
uint32_t cmd_set_rel_add(Registers& r, uint16_t* rca);                         // CMD3 (SD)
uint32_t cmd_set_rel_add_mmc(Registers& r, uint16_t rca);                      // CMD3 (MMC)
uint32_t cmd_switch(Registers& r, uint32_t argument);                          // CMD6 (MMC)
uint32_t cmd_sel_desel(Registers& r, uint16_t rca);                            // CMD7
uint32_t cmd_oper_cond(Registers& r);                                          // CMD8 (SD)
uint32_t cmd_send_ext_csd(Registers& r);                                       // CMD8 (MMC)
uint32_t cmd_send_csd(Registers& r, uint16_t rca, uint32_t csd[4]);            // CMD9
uint32_t cmd_stop_transfer(Registers& r);                                      // CMD12
uint32_t cmd_send_status(Registers& r, uint16_t rca, uint32_t* status);        // CMD13
uint32_t cmd_block_length(Registers& r, uint32_t length);                      // CMD16
uint32_t cmd_read_single_block(Registers& r, uint32_t address);                // CMD17
uint32_t cmd_read_multi_block(Registers& r, uint32_t address);                 // CMD18
uint32_t cmd_write_single_block(Registers& r, uint32_t address);               // CMD24
uint32_t cmd_write_multi_block(Registers& r, uint32_t address);                // CMD25
uint32_t cmd_app_command(Registers& r, uint16_t rca);                          // CMD55
uint32_t cmd_bus_width(Registers& r, uint32_t width_code);                     // ACMD6
uint32_t cmd_status_register(Registers& r);                                    // ACMD13
uint32_t cmd_app_oper_command(Registers& r, uint32_t argument, uint32_t* ocr); // ACMD41
uint32_t cmd_send_scr(Registers& r);                                           // ACMD51

// The error bits of a card status word.
uint32_t card_status_errors(uint32_t status);

} // namespace stm32u5::sdmmc
