// The toolbox inside an image on the board (the parts that need no storage service).
#include <gtest/gtest.h>

#include <cstdio>

#include "boot_harness.h"

namespace {

// Boots the toolbox_scenarios image once and checks the lines it prints, one group for each part
// of the toolbox. The "done" line is required first, so a boot that stopped early fails with its
// whole output shown.
TEST(ToolboxBoard, DecodersCrcJsonAndPreciseTimersInTheImage) {
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = 5;
    morvik::testing::BootRun run = morvik::testing::boot("toolbox_scenarios", setup);
    ASSERT_TRUE(run.line_after("done")) << run.semihost << run.serial;

    auto gzip = run.line_after("gzip ");
    ASSERT_TRUE(gzip);
    // Starting values that differ from the expected ones, so a field left unparsed can't pass.
    int deflated = -9, same = 0;
    unsigned packed = 0, decoded = 0, tell = 0;
    char crc[8] = {};
    // The result must be 6 fields; %7s leaves room for the terminator in crc.
    ASSERT_EQ(std::sscanf(gzip->c_str(), "deflate %d packed %u decoded %u tell %u same %d crc %7s",
                          &deflated, &packed, &decoded, &tell, &same, crc),
              6)
        << *gzip;
    EXPECT_EQ(deflated, 1); // Z_STREAM_END
    // The packed data must be below 12288 bytes, a quarter of the 48 KiB it decodes to.
    EXPECT_LT(packed, 48u * 1024 / 4);
    EXPECT_EQ(decoded, 48u * 1024);
    EXPECT_EQ(tell, decoded);
    EXPECT_EQ(same, 1);
    EXPECT_STREQ(crc, "ok");

    EXPECT_EQ(run.line_after("heatshrink "), "10 'aaaaaaaaab' then -1");

    auto precise = run.line_after("precise ");
    ASSERT_TRUE(precise);
    int held = -1;
    unsigned per_us = 0, elapsed = 0, duration = 0;
    ASSERT_EQ(std::sscanf(precise->c_str(), "held %d cycles/us %u elapsed %u duration %u", &held,
                          &per_us, &elapsed, &duration),
              4);
    EXPECT_EQ(held, 0);
    EXPECT_EQ(per_us, 160u);
    // 500 microseconds at 160 cycles each are 80000 cycles; the measured wait may be longer but
    // must stay below 160000.
    EXPECT_EQ(duration, 500u * 160);
    EXPECT_GE(elapsed, duration);
    EXPECT_LT(elapsed, duration * 2);

    EXPECT_EQ(run.line_after("json "), "stages 3 heap used 1 returned 1");
    EXPECT_EQ(run.line_after("heap kept "), "1");
}

} // namespace
