#include "sim/models/rcc.h"

#include <gtest/gtest.h>

#include "model_test.h"
#include "stm32u5/rcc.h"

namespace {

using namespace morvik::testing;
using R = stm32u5::rcc::Registers;
namespace cr = stm32u5::rcc::cr;
namespace bd = stm32u5::rcc::bdcr;
namespace cfgr1 = stm32u5::rcc::cfgr1;
namespace pll = stm32u5::rcc::pll1cfgr;
namespace div = stm32u5::rcc::pll1divr;

constexpr uint32_t CR = offsetof(R, CR);
constexpr uint32_t CFGR1 = offsetof(R, CFGR1);
constexpr uint32_t PLL1CFGR = offsetof(R, PLL1CFGR);
constexpr uint32_t PLL1DIVR = offsetof(R, PLL1DIVR);
constexpr uint32_t BDCR = offsetof(R, BDCR);

class RccTest : public ::testing::Test {
  protected:
    sim::Clock clock;
    sim::RccOptions options;
    bool dbp = true;
    sim::Rcc rcc{clock, options};

    void SetUp() override {
        rcc.set_backup_writable([this] { return dbp; });
        rcc.fit_crystals(options.hse_hz, options.lse_fitted);
    }

    // The PLL1 set-up of the clock tree: HSE / 1 * 10, P and R / 1.
    void configure_pll_from_hse() {
        set_bits(rcc, CR, cr::HSEON);
        advance_us(clock, options.oscillator_times.hse_startup_us);
        wr(rcc, PLL1CFGR,
           pll::PLL1SRC.of(pll::SrcHse) | pll::PLL1RGE.of(pll::Range8To16MHz) | pll::PLL1PEN |
               pll::PLL1REN);
        wr(rcc, PLL1DIVR,
           div::PLL1N.of(9) | div::PLL1P.of(0) | div::PLL1Q.of(1) | div::PLL1R.of(0));
        set_bits(rcc, CR, cr::PLL1ON);
    }
};

TEST_F(RccTest, CoreClockFollowsTheTreeFromMsiToPll) {
    EXPECT_EQ(clock.core_hz(), 4'000'000u);
    configure_pll_from_hse();
    // Selecting the PLL before it has locked keeps the old system clock.
    wr(rcc, CFGR1, cfgr1::SW.of(cfgr1::SwPll1));
    EXPECT_EQ(cfgr1::SWS.in(rd(rcc, CFGR1)), cfgr1::SwMsis);
    EXPECT_EQ(clock.core_hz(), 4'000'000u);
    advance_us(clock, options.oscillator_times.pll_lock_us);
    EXPECT_TRUE(rd(rcc, CR) & cr::PLL1RDY);
    EXPECT_EQ(cfgr1::SWS.in(rd(rcc, CFGR1)), cfgr1::SwPll1);
    EXPECT_EQ(clock.core_hz(), 160'000'000u);
    EXPECT_EQ(rcc.pll1_hz('P'), 160'000'000u);
    EXPECT_EQ(rcc.pll1_hz('Q'), 0u) << "Q output is not enabled";
    // An AHB prescaler of 2 halves the core clock.
    wr(rcc, offsetof(R, CFGR2), stm32u5::rcc::cfgr2::HPRE.of(8));
    EXPECT_EQ(clock.core_hz(), 80'000'000u);
}

TEST_F(RccTest, HseTakesItsStartupTimeAndNeverStartsWithoutCrystal) {
    set_bits(rcc, CR, cr::HSEON);
    advance_us(clock, options.oscillator_times.hse_startup_us - 10);
    EXPECT_FALSE(rd(rcc, CR) & cr::HSERDY);
    advance_us(clock, 20);
    EXPECT_TRUE(rd(rcc, CR) & cr::HSERDY);

    sim::Clock other_clock;
    sim::RccOptions no_crystal;
    sim::Rcc bare(other_clock, no_crystal);
    bare.fit_crystals(0, true);
    set_bits(bare, CR, cr::HSEON);
    advance_us(other_clock, 1'000'000);
    EXPECT_FALSE(rd(bare, CR) & cr::HSERDY);
}

TEST_F(RccTest, RunningPllAndSystemClockSourceResistChanges) {
    configure_pll_from_hse();
    advance_us(clock, options.oscillator_times.pll_lock_us);
    wr(rcc, CFGR1, cfgr1::SW.of(cfgr1::SwPll1));
    const uint32_t divr = rd(rcc, PLL1DIVR);
    wr(rcc, PLL1DIVR, div::PLL1N.of(19));
    EXPECT_EQ(rd(rcc, PLL1DIVR), divr);
    EXPECT_FALSE(rcc.violations().empty());
    // The PLL drives the system clock and HSE drives the PLL: neither can be switched off.
    clear_bits(rcc, CR, cr::PLL1ON | cr::HSEON);
    EXPECT_TRUE(rd(rcc, CR) & cr::PLL1ON);
    EXPECT_TRUE(rd(rcc, CR) & cr::HSEON);
    EXPECT_EQ(clock.core_hz(), 160'000'000u);
}

TEST_F(RccTest, OnlyImplementedEnableAndResetBitsStick) {
    wr(rcc, offsetof(R, APB1RSTR1), 0xFFFFFFFF);
    wr(rcc, offsetof(R, APB3ENR), 0xFFFFFFFF);
    // APB1RSTR1: TIM2..7, SPI2, USART2/3, UART4/5, I2C1/2, CRS, USART6 (no WWDG reset).
    EXPECT_EQ(rd(rcc, offsetof(R, APB1RSTR1)), 0x037E403Fu);
    EXPECT_TRUE(rcc.clock_enabled(offsetof(R, APB3ENR), 21)); // RTCAPB
    EXPECT_FALSE(rcc.clock_enabled(offsetof(R, APB3ENR), 2)); // reserved
}

TEST_F(RccTest, ResetBitResetsItsPeripheral) {
    int resets = 0;
    rcc.on_peripheral_reset(offsetof(R, AHB2RSTR1), 3, [&] { ++resets; });
    wr(rcc, offsetof(R, AHB2RSTR1), 1u << 3);
    wr(rcc, offsetof(R, AHB2RSTR1), 1u << 3); // held, not a new reset
    wr(rcc, offsetof(R, AHB2RSTR1), 0);
    wr(rcc, offsetof(R, AHB2RSTR1), 1u << 2); // another port
    EXPECT_EQ(resets, 1);
}

TEST_F(RccTest, BackupDomainObeysWriteProtectionAndSelectsTheRtcClockOnce) {
    dbp = false;
    wr(rcc, BDCR, 0); // changes nothing: refused, but no rule broken
    EXPECT_TRUE(rcc.violations().empty());
    wr(rcc, BDCR, bd::LSEON);
    EXPECT_EQ(rd(rcc, BDCR), 0u);
    EXPECT_EQ(rcc.refused_writes(), 2u);
    EXPECT_EQ(rcc.violations(),
              (std::vector<std::string>{"BDCR written without PWR DBPR.DBP (the write is lost)"}));

    dbp = true;
    wr(rcc, BDCR, bd::LSEON);
    advance_us(clock, options.oscillator_times.lse_startup_us);
    EXPECT_TRUE(rd(rcc, BDCR) & bd::LSERDY);
    set_bits(rcc, BDCR, bd::RTCSEL.of(bd::RtcSelLse) | bd::RTCEN);
    EXPECT_EQ(rcc.rtc_clock_hz(), 32768u);
    // Once chosen, the RTC clock stays until a backup-domain reset.
    wr(rcc, BDCR, (rd(rcc, BDCR) & ~bd::RTCSEL) | bd::RTCSEL.of(bd::RtcSelLsi));
    EXPECT_EQ(bd::RTCSEL.in(rd(rcc, BDCR)), bd::RtcSelLse);

    int reset_listeners = 0;
    rcc.on_backup_domain_reset([&] { ++reset_listeners; });
    set_bits(rcc, BDCR, bd::BDRST);
    clear_bits(rcc, BDCR, bd::BDRST);
    EXPECT_EQ(reset_listeners, 1);
    EXPECT_EQ(rd(rcc, BDCR), 0u);
    EXPECT_EQ(rcc.rtc_clock_hz(), 0u);
}

TEST_F(RccTest, BackupDomainSurvivesAReboot) {
    wr(rcc, BDCR, bd::LSEON);
    advance_us(clock, options.oscillator_times.lse_startup_us);
    set_bits(rcc, BDCR, bd::RTCSEL.of(bd::RtcSelLse) | bd::RTCEN);
    sim::state_file::Writer out;
    rcc.save_backup_domain(out);

    sim::Clock next_clock;
    sim::Rcc next(next_clock, options);
    next.fit_crystals(options.hse_hz, options.lse_fitted);
    sim::state_file::Reader in(out.data());
    next.load_backup_domain(in);
    EXPECT_TRUE(next.lse_ready()) << "the crystal kept running through the reset";
    EXPECT_EQ(next.rtc_clock_hz(), 32768u);
}

TEST_F(RccTest, HseFailureWithClockSecurityRaisesNmi) {
    std::vector<uint32_t> raised;
    rcc.set_exception_raiser([&](uint32_t n) { raised.push_back(n); });
    set_bits(rcc, CR, cr::HSEON | cr::CSSON);
    advance_us(clock, options.oscillator_times.hse_startup_us);
    rcc.fail_hse();
    EXPECT_FALSE(rd(rcc, CR) & cr::HSERDY);
    EXPECT_TRUE(rd(rcc, offsetof(R, CIFR)) & stm32u5::rcc::cifr::HSECSSF);
    ASSERT_EQ(raised.size(), 1u);
    EXPECT_EQ(raised[0], 2u);
    wr(rcc, offsetof(R, CICR), stm32u5::rcc::cicr::HSECSSC);
    EXPECT_FALSE(rd(rcc, offsetof(R, CIFR)) & stm32u5::rcc::cifr::HSECSSF);
}

TEST_F(RccTest, ResetFlagsAreReadOnlyAndAccumulateUntilRmvf) {
    namespace csr = stm32u5::rcc::csr;
    const uint32_t CSR = offsetof(R, CSR);
    EXPECT_EQ(rd(rcc, CSR) & csr::ResetFlags, uint32_t(csr::PINRSTF | csr::BORRSTF));
    wr(rcc, CSR, rd(rcc, CSR) | csr::IWDGRSTF); // software cannot set a flag
    EXPECT_EQ(rcc.reset_flags(), uint32_t(csr::PINRSTF | csr::BORRSTF));
    EXPECT_EQ(rcc.next_boot_reset_flags(true),
              uint32_t(csr::PINRSTF | csr::BORRSTF | csr::SFTRSTF));
    wr(rcc, CSR, csr::RMVF);
    EXPECT_EQ(rd(rcc, CSR) & (csr::ResetFlags | csr::RMVF), 0u);
    EXPECT_EQ(rcc.next_boot_reset_flags(false), uint32_t(csr::PINRSTF)) << "a pin reset follows";
    rcc.note_reset_cause(csr::OBLRSTF);
    EXPECT_EQ(rcc.next_boot_reset_flags(true), uint32_t(csr::PINRSTF | csr::OBLRSTF));
}

// The PLL's reference (source / M) against the range PLL1RGE declares, checked as it starts.
struct PllInputCase {
    const char* name;
    uint32_t hse_hz;
    uint32_t m; // divider
    uint32_t range;
    std::string violation; // empty: none
};
void PrintTo(const PllInputCase& c, std::ostream* out) {
    *out << c.name;
}

class PllInput : public ::testing::TestWithParam<PllInputCase> {};

TEST_P(PllInput, RangeMustMatchTheInputFrequency) {
    const PllInputCase& c = GetParam();
    sim::Clock clock;
    sim::RccOptions options;
    sim::Rcc rcc(clock, options);
    rcc.fit_crystals(c.hse_hz, true);
    set_bits(rcc, CR, cr::HSEON);
    advance_us(clock, options.oscillator_times.hse_startup_us);
    // N chosen for a VCO inside its range.
    const uint32_t ref = c.hse_hz / c.m;
    wr(rcc, PLL1CFGR,
       pll::PLL1SRC.of(pll::SrcHse) | pll::PLL1RGE.of(c.range) | pll::PLL1M.of(c.m - 1) |
           pll::PLL1REN);
    wr(rcc, PLL1DIVR, div::PLL1N.of(256'000'000 / ref - 1) | div::PLL1R.of(1));
    set_bits(rcc, CR, cr::PLL1ON);
    std::vector<std::string> expected;
    if (!c.violation.empty()) {
        expected.push_back("PLL1 started with its input (source / M) at " + std::to_string(ref) +
                           " Hz" + c.violation);
    }
    EXPECT_EQ(rcc.violations(), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Rcc, PllInput,
    ::testing::Values(
        PllInputCase{"HighRangeAt16MHz", 16'000'000, 1, pll::Range8To16MHz, ""},
        PllInputCase{"LowRangeAt4MHz", 16'000'000, 4, 0, ""},
        PllInputCase{"EitherAt8MHz", 16'000'000, 2, 1, ""},
        PllInputCase{"LowRangeAt16MHz", 16'000'000, 1, 0, " and PLL1RGE set for 4..8 MHz"},
        PllInputCase{"HighRangeAt4MHz", 16'000'000, 4, pll::Range8To16MHz,
                     " and PLL1RGE set for 8..16 MHz"},
        PllInputCase{"Below4MHz", 16'000'000, 8, 0, ", outside 4..16 MHz"},
        PllInputCase{"Above16MHz", 24'000'000, 1, pll::Range8To16MHz, ", outside 4..16 MHz"}),
    [](const auto& param) { return std::string(param.param.name); });

} // namespace
