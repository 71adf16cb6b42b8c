// The co-processor updater against real Kermit receivers: USART2 leads to a pseudo-terminal,
// where a script plays the bootloader's menu (banner, rate change with its echoed 'U', image
// type, slot) and then hands the line to `kermit -r` or `gkermit -r`; the file the receiver
// stores equals the image on the card, and the updater ends with success.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "boot_harness.h"
#include "coprocessor_scenarios.h"
#include "device_log.h"
#include "nvm_fixture.h"
#include "sim/parts/sd_card.h"
#include "sim/serial_lines.h"

namespace fs = std::filesystem;

namespace {

std::string slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

bool have(const std::string& program) {
    return std::system(("command -v " + program + " >/dev/null 2>&1").c_str()) == 0;
}

int sh(const std::string& command) {
    return std::system((command + " >/dev/null 2>&1").c_str());
}

struct Receiver {
    const char* name;
    const char* argv;
};

class CoprocessorPeer : public ::testing::TestWithParam<Receiver> {};

TEST_P(CoprocessorPeer, TheReceiverBehindTheMenuStoresTheImage) {
    const Receiver& receiver = GetParam();
    const std::string command = receiver.argv;
    const std::string program = command.substr(0, command.find(' '));
    if (!have(program)) {
        GTEST_SKIP() << program << " is not installed";
    }
    const fs::path dir = morvik::testing::fresh_board_dir();
    const fs::path received = dir / "received";
    fs::create_directories(received);
    std::mt19937 random(7);
    std::string image(30 * 1024 + 5, '\0');
    for (char& c : image) {
        c = char(random());
    }
    for (size_t i = 0; i < 256; ++i) {
        image[i] = char(i);
    }
    std::ofstream(dir / "nwp.rps", std::ios::binary)
        .write(image.data(), std::streamsize(image.size()));
    const std::string card = (dir / sim::parts::kCardImageFile).string();
    const std::string tool = MORVIK_CARD;
    ASSERT_EQ(sh(tool + " create " + card + " 300M"), 0);
    ASSERT_EQ(sh(tool + " mkdir -p " + card + ":/ext/update"), 0);
    ASSERT_EQ(
        sh(tool + " put " + (dir / "nwp.rps").string() + " " + card + ":" + COPROCESSOR_STACK_PATH),
        0);

    morvik::testing::BootSetup setup;
    setup.board_dir = dir;
    setup.time_limit_s = 30;
    setup.real_time = true;
    const fs::path link = dir / "usart2.tty";
    sim::SerialEndpoint endpoint;
    ASSERT_EQ(sim::parse_serial_endpoint("pty:" + link.string(), endpoint), std::nullopt);
    setup.serial_lines["usart2"] = endpoint;
    morvik::testing::write_nvm(dir, {}, {1, 0, 1, 30, 0});
    // The script starts first: it waits for the terminal to appear.
    const std::string peer = std::string(MORVIK_COPROCESSOR_TEST_DIR) + "/bootloader_menu_peer.py";
    FILE* script = popen(
        ("python3 " + peer + " " + link.string() + " " + received.string() + " " + receiver.argv)
            .c_str(),
        "r");
    ASSERT_NE(script, nullptr);
    const morvik::testing::BootRun run = morvik::testing::boot("coprocessor_scenarios", setup);
    // The script sees the line close once the board is done.
    close(endpoint.fd);
    char said[256] = {};
    const bool got = fgets(said, sizeof said, script) != nullptr;
    pclose(script);
    EXPECT_TRUE(got) << run.serial;
    EXPECT_EQ(std::string(said), "receiver exit status 0\n") << run.serial;

    std::string stored;
    for (const auto& entry : fs::directory_iterator(received)) {
        std::string name = entry.path().filename().string();
        for (char& c : name) {
            c = char(toupper(c));
        }
        if (name == "FIRMWA.RPS") {
            stored = slurp(entry.path());
        }
    }
    EXPECT_EQ(stored.size(), image.size()) << run.serial;
    EXPECT_TRUE(stored == image);
    bool succeeded = false;
    for (const auto& entry : morvik::testing::parse_log(run.serial)) {
        succeeded = succeeded ||
                    (entry.tag == "Test" && entry.message.rfind("attempt 1 status 0 ", 0) == 0);
    }
    EXPECT_TRUE(succeeded) << run.serial;
}

INSTANTIATE_TEST_SUITE_P(Receivers, CoprocessorPeer,
                         ::testing::Values(Receiver{"ckermit", "kermit -Y -q -i -r"},
                                           Receiver{"gkermit", "gkermit -q -i -r"}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
