// The SDMMC1 model on its own, with a card behind it: commands take their bits at the card
// clock, data blocks their bits at the card clock and bus width, the internal DMA moves blocks
// into memory, and a card on another bus width reads as CRC errors.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "sim/bus.h"
#include "sim/bus_master.h"
#include "sim/clock.h"
#include "sim/memory.h"
#include "sim/models/sdmmc.h"
#include "sim/parts/card_image.h"
#include "sim/parts/sd_card.h"
#include "stm32u5/sdmmc.h"

namespace {

using R = stm32u5::sdmmc::Registers;
namespace star = stm32u5::sdmmc::star;
namespace cmdr = stm32u5::sdmmc::cmdr;
constexpr uint32_t kKernelHz = 160'000'000;
// SRAM of the test, mapped where no test program keeps anything of its own.
constexpr uint32_t kMemoryBase = 0x5A000000;
constexpr uint32_t kSramSize = 0x10000;

class SdmmcModel : public ::testing::Test {
  protected:
    SdmmcModel() {
        path_ = std::filesystem::temp_directory_path() /
                ("sdmmc_model_test_" + std::to_string(getpid()) + ".img");
        {
            std::ofstream out(path_, std::ios::binary);
            for (uint32_t i = 0; i < 4 * 512; ++i) {
                out.put(char(i * 5 + 1));
            }
        }
        std::filesystem::resize_file(path_, 8 << 20);
        image_ = std::make_unique<sim::parts::CardImage>(path_);
        card_ = std::make_unique<sim::parts::SdCard>(sim::parts::SdCardType::Sdhc, image_.get());
        clock_.set_core_hz(kKernelHz);
        sram_ = &memory_.map("sram", kMemoryBase, kSramSize, true);
        sdmmc_ = std::make_unique<sim::Sdmmc>(
            clock_, idma_, [] { return kKernelHz; }, [this] { ++irqs_; }, card_.get());
        write(offsetof(R, POWER), 3);
    }
    ~SdmmcModel() override { std::filesystem::remove(path_); }

    void write(uint32_t offset, uint32_t value) { sdmmc_->write(offset, value, 4); }
    uint32_t read(uint32_t offset) { return sdmmc_->read(offset, 4); }
    uint32_t status() { return read(offsetof(R, STAR)); }
    void clock_divider(uint32_t div, uint32_t widbus = 0) {
        write(offsetof(R, CLKCR), div | widbus << 14);
    }
    // Sends a command; returns the device nanoseconds until one of `flags` showed.
    uint64_t command(uint32_t index, uint32_t argument, uint32_t wait, uint32_t flags,
                     uint32_t extra = 0) {
        write(offsetof(R, ICR), 0xFFFFFFFF);
        write(offsetof(R, ARGR), argument);
        const uint64_t start = clock_.nanoseconds();
        write(offsetof(R, CMDR), index | wait << 8 | cmdr::CPSMEN | extra);
        while (!(status() & flags)) {
            if (!clock_.advance_to_next_event()) {
                ADD_FAILURE() << "no event for CMD" << index;
                return 0;
            }
        }
        return clock_.nanoseconds() - start;
    }
    // The card up to the transfer state, directly (the controller adds nothing to this).
    uint16_t select() {
        card_->command(0, 0, 0);
        card_->command(8, 0x1AA, 0);
        card_->command(55, 0, 0);
        card_->command(41, 0xC1100000, 0);
        card_->command(55, 0, 20'000'000);
        card_->command(41, 0xC1100000, 20'000'000);
        card_->command(2, 0, 0);
        const auto rca = uint16_t(card_->command(3, 0, 0)->words[0] >> 16);
        card_->command(7, uint32_t(rca) << 16, 0);
        return rca;
    }

    std::filesystem::path path_;
    std::unique_ptr<sim::parts::CardImage> image_;
    std::unique_ptr<sim::parts::SdCard> card_;
    sim::Clock clock_;
    sim::Bus bus_{clock_};
    sim::Memory memory_;
    sim::Memory::Region* sram_ = nullptr;
    sim::BusMaster idma_{bus_, memory_, "SDMMC1 IDMA"};
    std::unique_ptr<sim::Sdmmc> sdmmc_;
    int irqs_ = 0;
};

TEST_F(SdmmcModel, CommandsTakeTheirBitsAtTheCardClock) {
    clock_divider(200); // 400 kHz: 2.5 us a clock
    // No response: 48 command bits.
    EXPECT_EQ(command(0, 0, 0, star::CMDSENT), 48 * 2500u);
    // A short response: command, 8 clocks of turnaround, 48 response bits.
    EXPECT_EQ(command(8, 0x1AA, 1, star::CMDREND | star::CTIMEOUT), (48 + 8 + 48) * 2500u);
    EXPECT_EQ(read(offsetof(R, RESP1R)), 0x1AAu);
    EXPECT_EQ(read(offsetof(R, RESPCMDR)), 8u);
    // No answer: the controller gives up 64 clocks after the command.
    EXPECT_EQ(command(1, 0x00FF8000, 1, star::CMDREND | star::CTIMEOUT), (48 + 64) * 2500u);
    EXPECT_TRUE(status() & star::CTIMEOUT);
    // At 40 MHz the same command is a hundred times faster.
    clock_divider(2);
    EXPECT_EQ(command(0, 0, 0, star::CMDSENT), 48 * 25u);
}

TEST_F(SdmmcModel, BlocksTakeTheirBitsAtClockAndWidthAndLandInMemoryByDma) {
    const uint16_t rca = select();
    card_->command(55, uint32_t(rca) << 16, 0);
    card_->command(6, 2, 0); // the card to 4 bits
    clock_divider(2, 1);     // 40 MHz, 4 bits
    write(offsetof(R, DTIMER), 5'000'000);
    write(offsetof(R, DLENR), 2 * 512);
    write(offsetof(R, DCTRL), 9 << 4 | 2); // 512-byte blocks, card to controller
    write(offsetof(R, IDMABASER), kMemoryBase + 64);
    write(offsetof(R, IDMACTRLR), 1);
    write(offsetof(R, MASKR), star::DATAEND);
    const uint64_t ns =
        command(18, 1, 1, star::DATAEND | star::DCRCFAIL | star::DTIMEOUT, cmdr::CMDTRANS);
    EXPECT_TRUE(status() & star::DATAEND);
    // Command and response, the card's access time, two blocks of 512 x 8 / 4 + 16 CRC + 2
    // clocks, and the card's gap between them.
    const uint64_t clock_ns = 25;
    const uint64_t block_ns = (512 * 8 / 4 + 16 + 2) * clock_ns;
    EXPECT_EQ(ns, (48 + 8 + 48) * clock_ns + sim::parts::SdCard::kReadAccessNs + 2 * block_ns +
                      sim::parts::SdCard::kNextBlockNs);
    for (uint32_t i = 0; i < 2 * 512; ++i) {
        ASSERT_EQ(sram_->device[64 + i], uint8_t((512 + i) * 5 + 1)) << i; // blocks 1 and 2
    }
    EXPECT_GE(irqs_, 1);
    const auto& t = sdmmc_->transfers().back();
    EXPECT_EQ(t.command, 18u);
    EXPECT_EQ(t.bytes, 1024u);
    EXPECT_TRUE(t.dma);
}

TEST_F(SdmmcModel, ACardOnAnotherBusWidthReadsAsCrcErrors) {
    select(); // the card stays on 1 bit
    clock_divider(2, 1);
    write(offsetof(R, DTIMER), 5'000'000);
    write(offsetof(R, DLENR), 512);
    write(offsetof(R, DCTRL), 9 << 4 | 2);
    write(offsetof(R, IDMABASER), kMemoryBase);
    write(offsetof(R, IDMACTRLR), 1);
    command(17, 0, 1, star::DATAEND | star::DCRCFAIL | star::DTIMEOUT, cmdr::CMDTRANS);
    EXPECT_TRUE(status() & star::DCRCFAIL);
    EXPECT_FALSE(status() & star::DATAEND);
}

TEST_F(SdmmcModel, ADmaAddressNoMemoryAnswersIsATransferError) {
    const uint16_t rca = select();
    card_->command(55, uint32_t(rca) << 16, 0);
    card_->command(6, 2, 0);
    clock_divider(2, 1);
    write(offsetof(R, DTIMER), 5'000'000);
    write(offsetof(R, DLENR), 512);
    write(offsetof(R, DCTRL), 9 << 4 | 2);
    write(offsetof(R, IDMABASER), 0x30000000);
    write(offsetof(R, IDMACTRLR), 1);
    command(17, 0, 1, star::DATAEND | star::IDMATE | star::DCRCFAIL, cmdr::CMDTRANS);
    EXPECT_TRUE(status() & star::IDMATE);
}

} // namespace
