// Our DfuSe files against dfu-util's dfu-suffix: it accepts our suffix, and we accept the
// suffix it writes.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <unistd.h>

#include "dfuse_writer.h"
#include "toolbox/update_lib/dfu_file.h"
#include "update_fakes.h"

namespace {

// Error output is merged into the result, so a failure shows what the tool said. A non-zero exit
// fails the test but still returns the text.
std::string run(const std::string& command) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    char buffer[256];
    while (fgets(buffer, sizeof buffer, p) != nullptr) {
        out += buffer;
    }
    EXPECT_EQ(pclose(p), 0) << command << "\n" << out;
    return out;
}

std::string temp_path(const char* name) {
    // The process id keeps test processes running at the same time from writing to the same file.
    return testing::TempDir() + std::to_string(getpid()) + "-" + name;
}

void write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
std::vector<uint8_t> read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes depend on the index alone, so two calls give equal firmware; the byte-for-byte
// comparison in the second test relies on this.
std::vector<dfuse::Target> firmware() {
    std::vector<uint8_t> data(20000);
    for (size_t i = 0; i < data.size(); ++i) {
        data[i] = uint8_t(i * 13 + 5);
    }
    return {{"Internal Flash", {{0x08000000, data}}}};
}

TEST(DfuFilePeer, DfuSuffixAcceptsOurFiles) {
    const std::string path = temp_path("ours.dfu");
    write(path, dfuse::file(firmware()));
    // A hanging tool is ended after 20 seconds, and the exit status of timeout then fails the
    // check in run().
    const std::string out = run("timeout 20 dfu-suffix -c " + path);
    for (const char* line : {"BCD device:\t0xFFFF", "Product ID:\t0xDF11", "Vendor ID:\t0x0483",
                             "BCD DFU:\t0x011A", "Length:\t\t16"}) {
        EXPECT_NE(out.find(line), std::string::npos) << line << "\n" << out;
    }
}

TEST(DfuFilePeer, WeAcceptTheSuffixDfuSuffixWrites) {
    const std::string path = temp_path("theirs.dfu");
    const auto body = dfuse::body(firmware());
    write(path, body);
    // The tool appends its suffix to the file in place. The ids must equal those that
    // dfuse::file() writes, as the results are compared whole.
    run("timeout 20 dfu-suffix -v 0x0483 -p 0xdf11 -d 0xffff -S 0x011a -a " + path);
    const auto bytes = read(path);
    // The suffix is 16 bytes long, and nothing else may have changed the length.
    ASSERT_EQ(bytes.size(), body.size() + 16);
    EXPECT_EQ(bytes, dfuse::file(firmware()));

    Storage storage;
    updatetest::OpenFile f(storage, "/ext/a.dfu", bytes);
    const DfuValidationParams params{0x0483, 0xDF11, 0xFFFF};
    EXPECT_TRUE(dfu_file_validate_crc(f.file, nullptr, nullptr));
    // The result is the number of targets, here one.
    EXPECT_EQ(dfu_file_validate_headers(f.file, &params), 1);
}

} // namespace
