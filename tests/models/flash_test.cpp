#include "sim/models/flash.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "model_test.h"
#include "stm32u5/flash.h"

namespace {

using namespace morvik::testing;
using R = stm32u5::flash::Registers;
namespace sr = stm32u5::flash::nssr;
namespace cr = stm32u5::flash::nscr;
namespace f = stm32u5::flash;
using Kind = sim::FlashController::Operation::Kind;

constexpr uint32_t NSKEYR = offsetof(R, NSKEYR);
constexpr uint32_t OPTKEYR = offsetof(R, OPTKEYR);
constexpr uint32_t NSSR = offsetof(R, NSSR);
constexpr uint32_t NSCR = offsetof(R, NSCR);
constexpr uint32_t OPTR = offsetof(R, OPTR);
constexpr uint32_t kFlashBytes = 2048 * 1024;

class FlashTest : public ::testing::Test {
  protected:
    sim::Clock clock;
    sim::FlashOptions options;
    std::vector<uint8_t> main = std::vector<uint8_t>(kFlashBytes, 0xFF);
    std::vector<uint8_t> otp = std::vector<uint8_t>(512, 0xFF);
    std::unique_ptr<sim::FlashController> flash;
    std::vector<uint32_t> bus_errors;

    void SetUp() override { make(); }
    void make() {
        flash = std::make_unique<sim::FlashController>(clock, main, otp, options);
        flash->on_bus_error([this](uint32_t at) { bus_errors.push_back(at); });
    }
    void unlock() {
        wr(*flash, NSKEYR, f::Key1);
        wr(*flash, NSKEYR, f::Key2);
    }
    uint32_t status() { return rd(*flash, NSSR); }
    void write_words(uint32_t offset, uint32_t count, uint32_t first_value) {
        for (uint32_t i = 0; i < count; ++i) {
            flash->main_port().write(offset + 4 * i, first_value + i, 4);
        }
    }
    void wait_idle() {
        for (int i = 0; i < 100000 && (status() & sr::BSY); ++i) {
            advance_us(clock, 10);
        }
    }
};

TEST_F(FlashTest, KeySequenceUnlocksAndAWrongKeyLocksUntilReset) {
    EXPECT_TRUE(rd(*flash, NSCR) & cr::LOCK);
    wr(*flash, NSCR, cr::PG); // locked: ignored
    EXPECT_FALSE(rd(*flash, NSCR) & cr::PG);
    unlock();
    EXPECT_FALSE(rd(*flash, NSCR) & cr::LOCK);
    set_bits(*flash, NSCR, cr::LOCK);
    EXPECT_TRUE(rd(*flash, NSCR) & cr::OPTLOCK) << "locking also locks the option bytes";

    wr(*flash, NSKEYR, f::Key2); // out of order
    EXPECT_EQ(bus_errors.size(), 1u);
    unlock();
    EXPECT_TRUE(rd(*flash, NSCR) & cr::LOCK) << "locked out until the next reset";
}

TEST_F(FlashTest, PageEraseTakesTheEraseTimeAndAddressesTheSecondBankByBker) {
    std::fill(main.begin() + 0x100000, main.begin() + 0x100000 + 8192, 0x00);
    unlock();
    wr(*flash, NSCR, cr::PER | cr::BKER | cr::PNB.of(0));
    set_bits(*flash, NSCR, cr::STRT);
    EXPECT_TRUE(status() & sr::BSY);
    advance_us(clock, options.times.page_erase_us - 1);
    EXPECT_TRUE(status() & sr::BSY);
    EXPECT_EQ(main[0x100000], 0x00);
    advance_us(clock, 2);
    EXPECT_FALSE(status() & sr::BSY);
    EXPECT_TRUE(std::all_of(main.begin() + 0x100000, main.begin() + 0x102000,
                            [](uint8_t b) { return b == 0xFF; }));
    ASSERT_EQ(flash->operations().size(), 1u);
    const auto& op = flash->operations()[0];
    EXPECT_EQ(op.kind, Kind::PageErase);
    EXPECT_EQ(op.bank, 1u);
    EXPECT_EQ(op.address, 0x08100000u);
    EXPECT_EQ(op.end_ns - op.start_ns, options.times.page_erase_us * 1000ull);
}

TEST_F(FlashTest, QuadWordSetsWdwThenBsyAndLandsAfterTheProgrammingTime) {
    unlock();
    wr(*flash, NSCR, cr::PG);
    write_words(0x20, 1, 0x11111111);
    EXPECT_EQ(status() & (sr::WDW | sr::BSY), uint32_t(sr::WDW));
    write_words(0x24, 3, 0x22222222);
    EXPECT_EQ(status() & (sr::WDW | sr::BSY), uint32_t(sr::BSY));
    EXPECT_EQ(main[0x20], 0xFF);
    advance_us(clock, options.times.quad_word_us + 1);
    EXPECT_EQ(status() & sr::Errors, 0u);
    EXPECT_EQ(flash->main_port().read(0x24, 4), 0x22222222u);
    ASSERT_EQ(flash->operations().size(), 1u);
    EXPECT_EQ(flash->operations()[0].kind, Kind::QuadWord);
    EXPECT_EQ(flash->operations()[0].data.size(), 16u);
}

TEST_F(FlashTest, BurstIsThirtyTwoWordsProgrammedAsOne) {
    unlock();
    wr(*flash, NSCR, cr::PG | cr::BWR);
    write_words(0x80, 31, 1);
    EXPECT_TRUE(status() & sr::WDW);
    EXPECT_FALSE(status() & sr::BSY);
    write_words(0x80 + 31 * 4, 1, 32);
    EXPECT_TRUE(status() & sr::BSY);
    wait_idle();
    ASSERT_EQ(flash->operations().size(), 1u);
    EXPECT_EQ(flash->operations()[0].kind, Kind::Burst);
    EXPECT_EQ(flash->operations()[0].data.size(), 128u);
    EXPECT_EQ(flash->main_port().read(0x80 + 31 * 4, 4), 32u);
}

struct Misuse {
    const char* what;
    uint32_t control; // NSCR after unlocking (LOCK: stay locked)
    uint32_t offset;
    uint32_t size;
    uint8_t existing; // contents of the cells before
    uint32_t value;
    uint32_t flag;
};

class FlashMisuse : public FlashTest, public ::testing::WithParamInterface<Misuse> {};

TEST_P(FlashMisuse, RaisesItsErrorFlagAndProgramsNothing) {
    const Misuse& m = GetParam();
    std::fill(main.begin(), main.begin() + 0x100, m.existing);
    if (!(m.control & cr::LOCK)) {
        unlock();
        wr(*flash, NSCR, m.control);
    }
    for (uint32_t i = 0; i < 4; ++i) {
        flash->main_port().write(m.offset + i * m.size, m.value, m.size);
    }
    wait_idle();
    EXPECT_TRUE(status() & m.flag) << m.what;
    EXPECT_EQ(main[m.offset], m.existing) << m.what;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlashMisuse,
    ::testing::Values(Misuse{"locked controller", cr::LOCK, 0x10, 4, 0xFF, 0x12345678, sr::PGSERR},
                      Misuse{"PG not set", 0, 0x10, 4, 0xFF, 0x12345678, sr::PGSERR},
                      Misuse{"half-word writes", cr::PG, 0x10, 2, 0xFF, 0x1234, sr::SIZERR},
                      Misuse{"quad-word not aligned", cr::PG, 0x14, 4, 0xFF, 0x12345678,
                             sr::PGAERR},
                      Misuse{"burst not aligned", cr::PG | cr::BWR, 0x10, 4, 0xFF, 1, sr::PGAERR},
                      Misuse{"cells not erased", cr::PG, 0x10, 4, 0x5A, 0x12345678, sr::PROGERR}),
    [](const auto& param) { return std::to_string(param.index); });

TEST_F(FlashTest, ZerosMayBeWrittenOverProgrammedCells) {
    std::fill(main.begin(), main.begin() + 16, 0x5A);
    unlock();
    wr(*flash, NSCR, cr::PG);
    for (uint32_t i = 0; i < 4; ++i) {
        flash->main_port().write(i * 4, 0, 4);
    }
    wait_idle();
    EXPECT_EQ(status() & sr::Errors, 0u);
}

TEST_F(FlashTest, InjectedErrorHitsTheNthOperationOnly) {
    options.error_at = 2;
    options.error_flags = sr::PROGERR;
    make();
    unlock();
    wr(*flash, NSCR, cr::PG);
    for (uint32_t q = 0; q < 3; ++q) {
        for (uint32_t i = 0; i < 4; ++i) {
            flash->main_port().write(q * 16 + i * 4, 0xA5A5A5A5, 4);
        }
        wait_idle();
        EXPECT_EQ(bool(status() & sr::PROGERR), q == 1) << "operation " << q + 1;
        wr(*flash, NSSR, sr::Errors);
    }
    EXPECT_EQ(main[16], 0xFF) << "the failed quad-word was not written";
    EXPECT_EQ(main[32], 0xA5);
}

// A program or an erase started while an earlier operation's error flag is still set does not
// run: it raises the sequence error, until software clears the flags.
TEST_F(FlashTest, AnOperationStartedOverAnUnclearedErrorIsASequenceError) {
    options.error_at = 1;
    options.error_flags = sr::PROGERR;
    make();
    unlock();
    wr(*flash, NSCR, cr::PG);
    write_words(0x00, 4, 0x11111111);
    wait_idle();
    ASSERT_EQ(status() & sr::Errors, uint32_t(sr::PROGERR));
    write_words(0x10, 4, 0x22222222);
    EXPECT_EQ(status() & sr::Errors, uint32_t(sr::PROGERR | sr::PGSERR));
    EXPECT_EQ(status() & (sr::BSY | sr::WDW), 0u) << "nothing started";
    wr(*flash, NSCR, cr::PER | cr::PNB.of(3));
    wr(*flash, NSCR, cr::PER | cr::PNB.of(3) | cr::STRT);
    EXPECT_EQ(status() & sr::BSY, 0u) << "the erase did not start either";
    EXPECT_EQ(flash->operations().size(), 1u);

    wr(*flash, NSSR, sr::Errors);
    wr(*flash, NSCR, cr::PG);
    write_words(0x10, 4, 0x22222222);
    wait_idle();
    EXPECT_EQ(status() & sr::Errors, 0u);
    EXPECT_EQ(flash->main_port().read(0x10, 4), 0x22222222u);
}

TEST_F(FlashTest, StuckBusyNeverClears) {
    options.stuck_busy_at = 1;
    make();
    unlock();
    wr(*flash, NSCR, cr::PER | cr::PNB.of(3));
    set_bits(*flash, NSCR, cr::STRT);
    advance_us(clock, 10'000'000);
    EXPECT_TRUE(status() & sr::BSY);
}

TEST_F(FlashTest, OptionBytesNeedBothLocksOpenAndReloadOnLaunch) {
    options.factory_optr = sim::FlashOptions::kFactoryOptr;
    make();
    const uint32_t factory = rd(*flash, OPTR);
    EXPECT_TRUE(factory & f::optr::PA15_PUPEN);
    int reloads = 0;
    flash->on_option_reload([&] { ++reloads; });
    unlock();
    wr(*flash, OPTR, factory & ~f::optr::PA15_PUPEN);
    EXPECT_EQ(rd(*flash, OPTR), factory) << "OPTLOCK still set";
    wr(*flash, OPTKEYR, f::OptKey1);
    wr(*flash, OPTKEYR, f::OptKey2);
    wr(*flash, OPTR, factory & ~f::optr::PA15_PUPEN);
    set_bits(*flash, NSCR, cr::OPTSTRT);
    EXPECT_TRUE(status() & sr::BSY);
    EXPECT_EQ(flash->stored_option_bytes(), factory);
    wait_idle();
    EXPECT_EQ(flash->stored_option_bytes(), factory & ~f::optr::PA15_PUPEN);
    set_bits(*flash, NSCR, cr::OBL_LAUNCH);
    EXPECT_EQ(reloads, 1);
}

TEST_F(FlashTest, OtpIsProgrammedOnceByQuadWords) {
    unlock();
    wr(*flash, NSCR, cr::PG);
    for (uint32_t i = 0; i < 4; ++i) {
        flash->otp_port().write(i * 4, 0x00371300 + i, 4);
    }
    wait_idle();
    EXPECT_EQ(otp[1], 0x13);
    for (uint32_t i = 0; i < 4; ++i) {
        flash->otp_port().write(i * 4, 0x12345678, 4);
    }
    wait_idle();
    EXPECT_TRUE(status() & sr::PROGERR);
    EXPECT_EQ(otp[1], 0x13);
}

} // namespace

// A power loss during an erase leaves every quad-word of the page neither as it was nor erased
// (the chip's ECC sees each).
TEST_F(FlashTest, PowerLossDuringAnEraseDamagesEveryQuadWordOfThePage) {
    constexpr uint32_t kPage = 0x4000;
    std::fill(main.begin() + kPage, main.begin() + kPage + 8192, 0x3C);
    unlock();
    wr(*flash, NSCR, cr::PER | cr::PNB.of(2));
    set_bits(*flash, NSCR, cr::STRT);
    advance_us(clock, options.times.page_erase_us / 2);
    flash->lose_power();
    for (uint32_t q = 0; q < 8192; q += 16) {
        const auto cells = std::span(main).subspan(kPage + q, 16);
        EXPECT_FALSE(std::all_of(cells.begin(), cells.end(), [](uint8_t b) { return b == 0x3C; }))
            << q;
        EXPECT_FALSE(std::all_of(cells.begin(), cells.end(), [](uint8_t b) { return b == 0xFF; }))
            << q;
    }
}

// During a burst the quad-words before the point of the loss are written, the one at it is
// neither, the rest still erased.
TEST_F(FlashTest, PowerLossDuringABurstKeepsTheQuadWordsBeforeIt) {
    constexpr uint32_t kPage = 0x4000;
    unlock();
    wr(*flash, NSCR, cr::PG | cr::BWR);
    write_words(kPage, 32, 0x01020304);
    advance_us(clock, options.times.burst_us * 5 / 8 + 1); // into the sixth quad-word
    flash->lose_power();
    for (uint32_t q = 0; q < 8; ++q) {
        std::vector<uint8_t> written(16);
        for (uint32_t w = 0; w < 4; ++w) {
            const uint32_t value = 0x01020304 + q * 4 + w;
            std::memcpy(written.data() + 4 * w, &value, 4);
        }
        const auto cells = std::span(main).subspan(kPage + q * 16, 16);
        const bool is_written = std::equal(cells.begin(), cells.end(), written.begin());
        const bool erased =
            std::all_of(cells.begin(), cells.end(), [](uint8_t b) { return b == 0xFF; });
        EXPECT_EQ(is_written, q < 5) << q;
        EXPECT_EQ(erased, q > 5) << q;
    }
    EXPECT_TRUE(status() & sr::BSY) << "the operation never ends";
}
