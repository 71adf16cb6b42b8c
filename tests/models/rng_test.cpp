#include "sim/models/rng.h"

#include <gtest/gtest.h>

#include <vector>

#include "model_test.h"
#include "stm32u5/rng.h"

namespace {

using namespace morvik::testing;
using R = stm32u5::rng::Registers;
namespace sr = stm32u5::rng::sr;
namespace cr = stm32u5::rng::cr;

constexpr uint32_t CR = offsetof(R, CR);
constexpr uint32_t SR = offsetof(R, SR);
constexpr uint32_t DR = offsetof(R, DR);

struct RngTest : ::testing::Test {
    sim::Clock clock;
    sim::RngOptions options;
    uint32_t kernel_hz = 48'000'000;
    std::unique_ptr<sim::Rng> rng;

    void make() {
        rng = std::make_unique<sim::Rng>(
            clock, [this] { return kernel_hz; }, [] { return 160'000'000u; }, options);
    }
    void SetUp() override { make(); }

    // What the image does for one word, bounded.
    std::optional<uint32_t> read_word() {
        for (int i = 0; i < 10000; ++i) {
            const uint32_t status = rd(*rng, SR);
            if (status & sr::CECS) {
                wr(*rng, SR, status & ~sr::CEIS);
            }
            if (status & sr::SECS) {
                wr(*rng, SR, status & ~sr::SEIS);
                for (int j = 0; j < 12; ++j) {
                    rd(*rng, DR);
                }
            }
            if (!(status & (sr::CECS | sr::SECS)) && (status & sr::DRDY)) {
                return rd(*rng, DR);
            }
            advance_us(clock, 1);
        }
        return std::nullopt;
    }
};

TEST_F(RngTest, WordsArriveAfterEnableAndRepeatForTheSameSeed) {
    EXPECT_FALSE(rd(*rng, SR) & sr::DRDY);
    wr(*rng, CR, cr::RNGEN);
    std::vector<uint32_t> first;
    first.reserve(4);
    for (int i = 0; i < 4; ++i) {
        first.push_back(read_word().value());
    }
    EXPECT_NE(first[0], first[1]);
    make();
    wr(*rng, CR, cr::RNGEN);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(read_word().value(), first[i]);
    }
}

TEST_F(RngTest, WithoutItsKernelClockItReportsAClockErrorAndNoData) {
    kernel_hz = 0;
    wr(*rng, CR, cr::RNGEN);
    advance_us(clock, 100);
    EXPECT_EQ(rd(*rng, SR) & (sr::CECS | sr::CEIS | sr::DRDY), uint32_t(sr::CECS | sr::CEIS));
    EXPECT_FALSE(read_word().has_value());
}

// With auto-reset (ARDIS clear) the generator recovers by itself; reading DR has nothing to do
// with it, and SEIS stays for software to clear.
TEST_F(RngTest, SeedErrorRecoversByItselfWithAutoReset) {
    options.seed_error_at = 2;
    make();
    wr(*rng, CR, cr::RNGEN);
    ASSERT_TRUE(read_word().has_value());
    advance_us(clock, 2);
    EXPECT_EQ(rd(*rng, SR) & (sr::SECS | sr::SEIS | sr::DRDY), uint32_t(sr::SECS | sr::SEIS));
    EXPECT_EQ(rd(*rng, DR), 0u) << "no data while the error lasts";
    advance_us(clock, sim::Rng::kRecoveryUs + sim::Rng::kStartupUs + 1);
    EXPECT_EQ(rd(*rng, SR) & (sr::SECS | sr::SEIS | sr::DRDY), uint32_t(sr::SEIS | sr::DRDY));
    wr(*rng, SR, 0);
    EXPECT_EQ(rd(*rng, SR) & sr::SEIS, 0u);
    EXPECT_NE(rd(*rng, DR), 0u);
}

// With auto-reset disabled, only the CONDRST sequence ends a seed error: not clearing SEIS,
// not reading DR twelve times.
TEST_F(RngTest, WithAutoResetDisabledOnlyTheConditioningResetRecovers) {
    options.seed_error_at = 2;
    make();
    wr(*rng, CR, cr::RNGEN | cr::ARDIS);
    ASSERT_TRUE(read_word().has_value());
    advance_us(clock, 2);
    wr(*rng, SR, 0);
    for (int j = 0; j < 12; ++j) {
        rd(*rng, DR);
    }
    advance_us(clock, 1000);
    EXPECT_EQ(rd(*rng, SR) & (sr::SECS | sr::DRDY), uint32_t(sr::SECS));
    wr(*rng, CR, cr::RNGEN | cr::ARDIS | cr::CONDRST);
    wr(*rng, CR, cr::RNGEN | cr::ARDIS);
    EXPECT_FALSE(rd(*rng, SR) & sr::SECS);
    advance_us(clock, sim::Rng::kStartupUs + 1);
    EXPECT_TRUE(rd(*rng, SR) & sr::DRDY);
}

TEST_F(RngTest, InjectedClockErrorPassesAfterItsTime) {
    options.clock_error_at = 1;
    make();
    wr(*rng, CR, cr::RNGEN);
    advance_us(clock, sim::Rng::kStartupUs + 1);
    EXPECT_TRUE(rd(*rng, SR) & sr::CECS);
    ASSERT_TRUE(read_word().has_value());
    EXPECT_GE(clock.nanoseconds(), (sim::Rng::kStartupUs + options.clock_error_us) * 1000ull);
}

} // namespace
