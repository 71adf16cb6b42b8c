// The log's line format and handler rules, with the kernel and the mutex played by the test
// (log_fakes.h): it decides the tick, whether the code runs in an interrupt, and who holds the
// mutex.
#include "core/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "log_fakes.h"

namespace {

struct Capture {
    std::vector<std::string> calls;
    std::string all() const {
        std::string text;
        for (const auto& call : calls) {
            text += call;
        }
        return text;
    }
};

void capture(const uint8_t* data, size_t size, void* context) {
    static_cast<Capture*>(context)->calls.emplace_back(reinterpret_cast<const char*>(data), size);
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        kernel = FakeKernel{};
        mavo_log_init();
        ASSERT_TRUE(mavo_log_add_handler({capture, &output}));
    }
    void TearDown() override {
        kernel.in_interrupt = false;
        kernel.held_by_other = false;
        mavo_log_remove_handler({capture, &output});
        mavo_log_remove_handler({capture, &second});
        EXPECT_EQ(kernel.mutex_depth, 0);
    }
    Capture output;
    Capture second;
};

TEST_F(LogTest, OneEntryIsThreeHandlerCallsByteForByte) {
    kernel.tick = 1234;
    mavo_log_print_format(MavoLogLevelInfo, "Morvik", "Boot mode %d", 0);
    ASSERT_EQ(output.calls.size(), 3u);
    EXPECT_EQ(output.calls[0], "1234 \x1b[0;32m[I][Morvik] \x1b[0m");
    EXPECT_EQ(output.calls[1], "Boot mode 0");
    EXPECT_EQ(output.calls[2], "\r\n");
}

TEST_F(LogTest, EveryLevelHasItsLetterAndColour) {
    mavo_log_set_level(MavoLogLevelTrace);
    const std::pair<MavoLogLevel, const char*> cases[] = {
        {MavoLogLevelError, "0 \x1b[0;31m[E][t] \x1b[0m"},
        {MavoLogLevelWarn, "0 \x1b[0;33m[W][t] \x1b[0m"},
        {MavoLogLevelInfo, "0 \x1b[0;32m[I][t] \x1b[0m"},
        {MavoLogLevelDebug, "0 \x1b[0;34m[D][t] \x1b[0m"},
        {MavoLogLevelTrace, "0 \x1b[0;35m[T][t] \x1b[0m"},
        {MavoLogLevelNone, "0 \x1b[0m[ ][t] \x1b[0m"},
    };
    for (auto [level, header] : cases) {
        output.calls.clear();
        mavo_log_print_format(level, "t", "m");
        ASSERT_EQ(output.calls.size(), 3u) << level;
        EXPECT_EQ(output.calls[0], header);
    }
}

TEST_F(LogTest, LongMessagesAndLargeTicksAreWhole) {
    kernel.tick = 4294967295u;
    std::string long_text(300, 'x');
    mavo_log_print_format(MavoLogLevelError, "Storage", "%s|%u", long_text.c_str(), 7u);
    EXPECT_EQ(output.all(), "4294967295 \x1b[0;31m[E][Storage] \x1b[0m" + long_text + "|7\r\n");
}

TEST_F(LogTest, SuppressedEntriesTouchNothing) {
    kernel.mutex_calls = 0;
    mavo_log_print_format(MavoLogLevelDebug, "t", "hidden");
    EXPECT_TRUE(output.calls.empty());
    EXPECT_EQ(kernel.mutex_calls, 0);
    mavo_log_set_level(MavoLogLevelDebug);
    mavo_log_print_format(MavoLogLevelDebug, "t", "shown");
    EXPECT_EQ(output.calls.size(), 3u);
}

TEST_F(LogTest, DefaultLevelMeansInfo) {
    mavo_log_set_level(MavoLogLevelError);
    mavo_log_set_level(MavoLogLevelDefault);
    mavo_log_print_format(MavoLogLevelInfo, "t", "shown");
    mavo_log_print_format(MavoLogLevelDebug, "t", "hidden");
    EXPECT_EQ(output.calls.size(), 3u);
}

TEST_F(LogTest, AHandlerIsAddedOnceAndRemovedWithAllItsCopies) {
    EXPECT_FALSE(mavo_log_add_handler({capture, &output}));
    EXPECT_TRUE(mavo_log_add_handler({capture, &second}));
    mavo_log_puts("ab");
    EXPECT_EQ(output.calls, std::vector<std::string>{"ab"});
    EXPECT_EQ(second.calls, std::vector<std::string>{"ab"});
    EXPECT_TRUE(mavo_log_remove_handler({capture, &second}));
    EXPECT_FALSE(mavo_log_remove_handler({capture, &second}));
    mavo_log_puts("c");
    EXPECT_EQ(second.calls.size(), 1u);
    EXPECT_EQ(output.all(), "abc");
}

TEST_F(LogTest, NewestHandlerHearsFirst) {
    std::vector<std::string> order;
    auto first = [](const uint8_t*, size_t, void* c) {
        static_cast<std::vector<std::string>*>(c)->push_back("first");
    };
    auto then = [](const uint8_t*, size_t, void* c) {
        static_cast<std::vector<std::string>*>(c)->push_back("second");
    };
    mavo_log_add_handler({first, &order});
    mavo_log_add_handler({then, &order});
    mavo_log_puts("x");
    EXPECT_EQ(order, (std::vector<std::string>{"second", "first"}));
    mavo_log_remove_handler({first, &order});
    mavo_log_remove_handler({then, &order});
}

TEST_F(LogTest, WithoutHandlersEntriesAreDiscarded) {
    mavo_log_remove_handler({capture, &output});
    mavo_log_print_format(MavoLogLevelInfo, "t", "nobody hears this");
    EXPECT_TRUE(output.calls.empty());
}

TEST_F(LogTest, NumbersInDecimalAndLowerCaseHex) {
    const std::pair<uint32_t, const char*> decimal[] = {
        {0, "0"}, {7, "7"}, {1000, "1000"}, {4294967295u, "4294967295"}};
    for (auto [value, text] : decimal) {
        output.calls.clear();
        mavo_log_putu32(value);
        EXPECT_EQ(output.all(), text);
    }
    const std::pair<uint32_t, const char*> hex[] = {
        {0, "0"}, {0xDEADBEEF, "deadbeef"}, {0x10, "10"}, {0x0000ABC0, "abc0"}};
    for (auto [value, text] : hex) {
        output.calls.clear();
        mavo_log_puthex32(value);
        EXPECT_EQ(output.all(), text);
    }
}

TEST_F(LogTest, EntriesFromInterruptsAreNotPrinted) {
    kernel.in_interrupt = true;
    mavo_log_print_format(MavoLogLevelError, "isr", "lost");
    EXPECT_TRUE(output.calls.empty());
}

TEST_F(LogTest, RawOutputFromInterruptsBypassesTheLockUnlessAThreadIsMidEntry) {
    kernel.in_interrupt = true;
    mavo_log_puts("direct");
    EXPECT_EQ(output.all(), "direct");
    kernel.held_by_other = true;
    mavo_log_puts("dropped");
    EXPECT_EQ(output.all(), "direct");
}

TEST_F(LogTest, TheCrashReportReachesTheHandlersWhileTheLockIsHeld) {
    kernel.in_interrupt = true; // the crash routine runs with interrupts masked
    kernel.held_by_other = true;
    mavo_log_puts("dropped");
    mavo_log_begin_crash_report();
    mavo_log_puts("report");
    EXPECT_EQ(output.all(), "report");
}

TEST_F(LogTest, BeforeTheKernelStartsEntriesTakeTheFreeLockAndGiveItBack) {
    kernel.running = false;
    kernel.mutex_calls = 0;
    mavo_log_print_format(MavoLogLevelInfo, "t", "early");
    mavo_log_puts("raw");
    EXPECT_EQ(output.all(), "0 \x1b[0;32m[I][t] \x1b[0mearly\r\nraw");
    EXPECT_GT(kernel.mutex_calls, 0);
    EXPECT_EQ(kernel.mutex_depth, 0);
}

using LogDeathTest = LogTest;

TEST_F(LogDeathTest, BadArgumentsCrash) {
    EXPECT_DEATH_IF_SUPPORTED(mavo_log_set_level(MavoLogLevel(7)), "mavo_check failed");
    EXPECT_DEATH_IF_SUPPORTED(mavo_log_add_handler({nullptr, nullptr}), "mavo_check failed");
    EXPECT_DEATH_IF_SUPPORTED(mavo_log_puts(nullptr), "mavo_check failed");
}

} // namespace
