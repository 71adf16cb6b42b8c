// morvik-heatshrink: its files carry the header the toolbox reads and decode to the input, with
// our decoder and with the tool's own -d; bad arguments and files are refused in words.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "heatshrink_util.h"

namespace fs = std::filesystem;

namespace {

// Runs the command-line tool as a child process on files in a temporary folder and checks its exit
// status, its messages and the bytes it writes. spit() lays down the input, tool() runs the
// command and collects its output, and slurp() reads the result back. Compressed files are decoded
// twice, by the library after skipping the header and by the tool itself, so an error shared by
// the tool's two directions would still show. slurp() gives an empty vector for a file it cannot
// open.
std::vector<uint8_t> slurp(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

void spit(const fs::path& p, const std::vector<uint8_t>& data) {
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char*>(data.data()), std::streamsize(data.size()));
}

// The tool's exit status, with what it wrote to stderr in `err`.
int tool(const std::string& args, std::string* err = nullptr) {
    // 2>&1 joins stderr to stdout, the one stream popen reads, so the string holds both; the
    // --help check works with either. The shell splits args at spaces, so paths must not contain
    // any.
    const std::string command = std::string(MORVIK_HEATSHRINK) + " " + args + " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    std::string out;
    char chunk[512];
    // Reading to the end before pclose keeps the tool from blocking on a full pipe or dying from
    // writing to a closed one, which would change its status.
    for (size_t n; (n = fread(chunk, 1, sizeof chunk, p)) > 0;) {
        out.append(chunk, n);
    }
    const int status = pclose(p);
    if (err) {
        *err = out;
    }
    // A tool killed by a signal has no exit code; -1 then matches none of the expected statuses.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class HeatshrinkTool : public ::testing::Test {
  protected:
    fs::path dir;
    void SetUp() override {
        char tmpl[] = "/tmp/hs-tool-XXXXXX";
        // mkdtemp replaces the X's in tmpl in place, so dir must be set after it. Every test gets
        // its own folder.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
};

TEST_F(HeatshrinkTool, CompressedFilesCarryTheHeaderAndDecodeToTheInput) {
    std::mt19937 rng(3);
    std::vector<uint8_t> data(50000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = rng() % 3 == 0 ? uint8_t(rng()) : uint8_t("resource "[i % 9]);
    }
    spit(dir / "in", data);
    struct Case {
        std::string options;
        uint8_t window, lookahead;
    };
    // Without options the header must show 13 and 4. The last case gives -l before -w, so the
    // order of the options must not matter.
    for (const Case& c : {Case{"", 13, 4}, Case{"-w 8 -l 4", 8, 4}, Case{"-w 15 -l 14", 15, 14},
                          Case{"-l 3 -w 4", 4, 3}}) {
        SCOPED_TRACE(c.options);
        std::string err;
        ASSERT_EQ(tool(c.options + " " + (dir / "in").string() + " " + (dir / "hs").string(), &err),
                  0)
            << err;
        const std::vector<uint8_t> file = slurp(dir / "hs");
        ASSERT_GT(file.size(), 7u);
        // The header is 7 bytes: four letters, a 1, then the two sizes. "-w 8 -l 4" must give H S
        // D S 1 8 4, with the stream from byte 7 on.
        EXPECT_EQ(std::vector<uint8_t>(file.begin(), file.begin() + 7),
                  (std::vector<uint8_t>{'H', 'S', 'D', 'S', 1, c.window, c.lookahead}));
        EXPECT_LT(file.size(), data.size());
        std::vector<uint8_t> decoded;
        ASSERT_TRUE(
            hstest::decompress({file.begin() + 7, file.end()}, c.window, c.lookahead, decoded));
        EXPECT_EQ(decoded, data);
        ASSERT_EQ(tool("-d " + (dir / "hs").string() + " " + (dir / "back").string(), &err), 0)
            << err;
        EXPECT_EQ(slurp(dir / "back"), data);
    }
    // "back" still holds 50000 bytes from the loop, so finding it empty shows that the tool really
    // replaced it.
    spit(dir / "empty", {});
    ASSERT_EQ(tool((dir / "empty").string() + " " + (dir / "hs").string()), 0);
    ASSERT_EQ(tool("-d " + (dir / "hs").string() + " " + (dir / "back").string()), 0);
    EXPECT_TRUE(slurp(dir / "back").empty());
}

TEST_F(HeatshrinkTool, BadArgumentsAndFilesAreRefused) {
    spit(dir / "in", {1, 2, 3});
    spit(dir / "plain", std::vector<uint8_t>(100, 'x'));
    // The letters are right but the window is 16, so this file gets past the format check and
    // fails on its sizes, unlike "plain".
    spit(dir / "wide", {'H', 'S', 'D', 'S', 1, 16, 4, 0});
    const std::string in = (dir / "in").string(), out = (dir / "out").string();
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    // Status 2 stands for a bad command line, 1 for a file that cannot be used. The look-ahead
    // limit follows the window: at most 7 for -w 8, and 12 for the default window of 13.
    const Case cases[] = {
        {in, 2, "expected IN and OUT"},
        {"-w 16 " + in + " " + out, 2, "window must be 4..15 bits, got \"16\""},
        {"-w x " + in + " " + out, 2, "window must be 4..15 bits, got \"x\""},
        {"-w 8 -l 8 " + in + " " + out, 2, "look-ahead must be 3..7 bits, got \"8\""},
        {"-l 13 " + in + " " + out, 2, "look-ahead must be 3..12 bits"},
        {"-q " + in + " " + out, 2, "unknown or incomplete option \"-q\""},
        {"-d -w 8 " + in + " " + out, 2, "-w and -l are for compressing"},
        {(dir / "missing").string() + " " + out, 1, "No such file or directory"},
        {"-d " + (dir / "plain").string() + " " + out, 1, "not a heatshrink file"},
        {"-d " + (dir / "wide").string() + " " + out, 1,
         "window 2^16, look-ahead 2^4 not possible"},
        {in + " " + (dir / "no/such/folder").string(), 1, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        std::string err;
        EXPECT_EQ(tool(c.args, &err), c.status) << err;
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
    }
    std::string help;
    EXPECT_EQ(tool("--help", &help), 0);
    EXPECT_NE(help.find("Usage:"), std::string::npos);
}

} // namespace
