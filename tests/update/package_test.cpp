// The package builder: what it writes loads and checks on the device's side, the archive and
// the DfuSe file pass their peers (GNU tar, md5sum, dfu-suffix), the card image gets the same
// files, and bad inputs are refused in words.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <unistd.h>

#include "package.h"
#include "toolbox/update_lib/dfu_file.h"
#include "toolbox/update_lib/update_config.h"
#include "update_fakes.h"

namespace fs = std::filesystem;
using updatetest::board;

namespace {

using Bytes = std::vector<uint8_t>;

// The build folder CTest gives every test; the tools are built there.
std::string build_dir() {
    // Without the variable the test is marked failed but goes on with ".", since a function that
    // returns a value cannot use ASSERT.
    const char* dir = getenv("MORVIK_BUILD_DIR");
    if (dir == nullptr) {
        ADD_FAILURE() << "MORVIK_BUILD_DIR is not set (run the tests through ctest)";
        return ".";
    }
    return dir;
}

// Runs `command` through the shell, so paths in it must be free of spaces and special characters.
// With `status` null a non-zero end fails the test. Otherwise the caller gets what `pclose` gave,
// which is 0 for success but not the plain exit code.
std::string run(const std::string& command, int* status = nullptr) {
    std::string out;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    char buffer[512];
    // Read to the end before `pclose`, or a command with much output could block on the full pipe
    // or be cut off.
    while (fgets(buffer, sizeof buffer, p) != nullptr) {
        out += buffer;
    }
    const int rc = pclose(p);
    if (status != nullptr) {
        *status = rc;
    } else {
        EXPECT_EQ(rc, 0) << command << "\n" << out;
    }
    return out;
}

void write(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file when the function returns.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
// A missing file reads as empty, so comparing it with expected bytes fails instead of stopping the
// test.
Bytes read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
// The same seed gives the same bytes. The inputs below use different seeds, so two files put in
// each other's place would not compare equal.
Bytes random_bytes(size_t size, unsigned seed) {
    std::mt19937 random(seed);
    Bytes data(size);
    for (auto& b : data) {
        b = uint8_t(random());
    }
    return data;
}

class PackageBuilder : public ::testing::Test {
  protected:
    void SetUp() override {
        // One folder per test and process: tests run in parallel, in both builds.
        dir = fs::path(testing::TempDir()) /
              ("package-" +
               std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
               std::to_string(getpid()));
        fs::remove_all(dir);
        // Three pages of 8192 bytes and 77 more, 24653 in all, so the firmware ends inside a page.
        write(dir / "fw.bin", random_bytes(3 * 8192 + 77, 1));
        write(dir / "sil_fw", random_bytes(5000, 2));
        write(dir / "sil_radio", random_bytes(7000, 3));
        write(dir / "stage", random_bytes(900, 4));
        write(dir / "res/apps_assets/fonts/a.font", random_bytes(1000, 5));
        write(dir / "res/apps_assets/b.txt", {'h', 'i', '\n'});
        write(dir / "res/top.bin", random_bytes(600, 6));
        // An empty folder has no file whose path would bring it along, so the archive must list it
        // by itself.
        fs::create_directories(dir / "res/empty");
        // `in` starts as a complete, valid set; a test that wants a bad one changes a copy.
        in.firmware = (dir / "fw.bin").string();
        in.sil_fw = (dir / "sil_fw").string();
        in.sil_radio_fw = (dir / "sil_radio").string();
        in.stage = (dir / "stage").string();
        in.resources = (dir / "res").string();
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
    package::Inputs in;
};

// Takes the device's route: the pointer file leads to the manifest, the manifest to the other
// files. The comparisons go through the paths found that way, so a wrong name fails as surely as
// wrong bytes.
TEST_F(PackageBuilder, PackageLoadsOnTheDeviceSide) {
    std::vector<package::File> files;
    std::string error;
    ASSERT_TRUE(package::build(in, files, error)) << error;
    Storage storage;
    // The builder's list is copied in as files only, so the folders are added by hand.
    storage.dirs.insert("/ext/update");
    storage.dirs.insert("/ext/update/f7-1");
    for (const auto& f : files) {
        storage.files[f.path] = f.bytes;
    }
    board.storage = &storage;
    board.hw_target = 7;
    MavoString* path = mavo_string_alloc();
    ASSERT_TRUE(update_config_read_pointer_file(&storage, path));
    UpdateConfig* config = update_config_alloc();
    EXPECT_EQ(update_config_load(config, mavo_string_get_cstr(path)), UpdateConfigValidationOK);
    // Belongs to `config`, so it is not freed on its own and must not be used after
    // `update_config_free`.
    const UpdateManifest* m = update_config_get_manifest(config);
    EXPECT_STREQ(mavo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPathDfu)),
                 "/ext/update/f7-1/firmware.dfu");
    EXPECT_EQ(
        storage.files[mavo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPath917))],
        read(dir / "sil_fw"));
    EXPECT_EQ(
        storage
            .files[mavo_string_get_cstr(updater_manifest_get_path(m, UpdateManifestPath917Radio))],
        read(dir / "sil_radio"));

    // The DfuSe file checks and holds the firmware at its address.
    File* dfu = storage_file_alloc(&storage);
    ASSERT_TRUE(
        storage_file_open(dfu, "/ext/update/f7-1/firmware.dfu", FSAM_READ, FSOM_OPEN_EXISTING));
    EXPECT_TRUE(dfu_file_validate_crc(dfu, nullptr, nullptr));
    const DfuValidationParams params{0x0483, 0xDF11, 0xFFFF};
    EXPECT_EQ(dfu_file_validate_headers(dfu, &params), 1);
    storage_file_close(dfu);
    storage_file_free(dfu);

    update_config_free(config);
    mavo_string_free(path);
    // `storage` ends with this function, and `board` must not keep its address.
    board.storage = nullptr;
}

TEST_F(PackageBuilder, ArchiveUnpacksWithGnuTarAndItsManifestHashesMatch) {
    const std::string tool = build_dir() + "/tools/update_package/morvik-package";
    const fs::path out = dir / "out";
    // Unlike the test before, this runs the finished tool with real options, so their parsing and
    // the writing to `--out` are covered too.
    run(tool + " --firmware " + in.firmware + " --sil-fw " + in.sil_fw + " --sil-radio " +
        in.sil_radio_fw + " --stage " + in.stage + " --resources " + in.resources + " --out " +
        out.string());
    const fs::path unpacked = dir / "unpacked";
    // `tar -C` changes into the folder and doesn't create it.
    fs::create_directories(unpacked);
    run("tar -xf " + (out / "update/f7-1/resources.tar").string() + " -C " + unpacked.string());
    for (const char* name : {"apps_assets/fonts/a.font", "apps_assets/b.txt", "top.bin"}) {
        EXPECT_EQ(read(unpacked / name), read(dir / "res" / name)) << name;
    }
    EXPECT_TRUE(fs::is_directory(unpacked / "empty"));
    const std::string manifest = run("cat " + (unpacked / "Manifest").string());
    // `md5sum` prints 32 hex digits and then the file name, so the first 32 characters are the
    // hash. The 600 in the line below is the size of top.bin from `SetUp`.
    const std::string sum = run("md5sum " + (dir / "res/top.bin").string()).substr(0, 32);
    EXPECT_NE(manifest.find("F:" + sum + ":600:top.bin\n"), std::string::npos) << manifest;
    // Folders come before what they hold.
    const size_t outer = manifest.find("D:apps_assets\n");
    const size_t inner = manifest.find("D:apps_assets/fonts\n");
    // A search that fails gives npos, the largest value, which would pass the comparison below; so
    // the inner folder has to be found first.
    ASSERT_NE(inner, std::string::npos) << manifest;
    EXPECT_LT(outer, inner);
    EXPECT_LT(inner, manifest.find("apps_assets/fonts/a.font\n"));
    // `dfu-suffix -c` checks the suffix and ends with an error when it is wrong, which `run` turns
    // into a failure.
    const std::string suffix = run("dfu-suffix -c " + (out / "update/f7-1/firmware.dfu").string());
    EXPECT_NE(suffix.find("Vendor ID:\t0x0483"), std::string::npos) << suffix;
    // No newline may follow: the device takes the content as the path, and a newline would become
    // part of it.
    EXPECT_EQ(read(out / ".sys_update.txt"),
              Bytes({'/', 'e', 'x', 't', '/', 'u', 'p', 'd', 'a', 't', 'e', '/', 'f', '7',
                     '-', '1', '/', 'u', 'p', 'd', 'a', 't', 'e', '.', 'j', 's', 'o', 'n'}));
}

TEST_F(PackageBuilder, CardImageGetsTheSameFiles) {
    const std::string card_tool = build_dir() + "/tools/card/morvik-card";
    const fs::path image = dir / "card.img";
    run(card_tool + " create " + image.string() + " 300M");
    std::vector<package::File> files;
    std::string error;
    ASSERT_TRUE(package::build(in, files, error)) << error;
    ASSERT_TRUE(package::write_card(image.string(), files, error)) << error;
    const fs::path got = dir / "from-card";
    // The files are taken off the image with the card tool, not with the code that wrote them.
    run(card_tool + " get -r " + image.string() + ":/ext " + got.string());
    for (const auto& f : files) {
        // `substr(5)` drops "/ext/", so "/ext/update/f7-1/stage" becomes "update/f7-1/stage". A
        // path that still began with a slash would replace `got` instead of being joined to it.
        EXPECT_EQ(read(got / f.path.substr(5)), f.bytes) << f.path;
    }
    EXPECT_FALSE(package::write_card((dir / "missing.img").string(), files, error));
    EXPECT_NE(error.find("missing.img"), std::string::npos) << error;
}

TEST_F(PackageBuilder, BadInputsAreRefusedInWords) {
    struct Case {
        const char* what;
        // Makes one change to a valid set of inputs, so the message can only be about that change.
        // Lambdas without captures convert to this plain function pointer.
        void (*edit)(package::Inputs&);
        const char* message;
    };
    // The address cases lie on the edges. 0x07FFE000 is on a page boundary, so only the range is
    // wrong, and 0x08200000 is the first address past the flash. 0x081FE000 is a valid address but
    // leaves only 0x2000 = 8192 bytes, too few for the firmware's 24653.
    const Case cases[] = {
        {"missing firmware", [](package::Inputs& i) { i.firmware += ".gone"; },
         "is not a file that exists"},
        {"no radio stack", [](package::Inputs& i) { i.sil_radio_fw.clear(); },
         "no co-processor radio stack given"},
        {"address below the flash", [](package::Inputs& i) { i.address = 0x07FFE000; },
         "load address 0x07FFE000 is outside the flash (0x08000000 - 0x08200000)"},
        {"address past the flash", [](package::Inputs& i) { i.address = 0x08200000; },
         "is outside the flash"},
        {"unaligned address", [](package::Inputs& i) { i.address = 0x08000100; },
         "not on an 8 KiB page boundary"},
        {"firmware too large", [](package::Inputs& i) { i.address = 0x081FE000; },
         "does not fit the flash, which ends at 0x08200000"},
        {"resources not a folder", [](package::Inputs& i) { i.resources = i.firmware; },
         "is not a folder that exists"},
        {"target too large", [](package::Inputs& i) { i.target = 256; },
         "target 256 is not a number from 0 to 255"},
        {"name with a slash", [](package::Inputs& i) { i.name = "../x"; },
         "is not a plain folder name"},
    };
    for (const Case& c : cases) {
        package::Inputs edited = in;
        c.edit(edited);
        std::vector<package::File> files;
        std::string error;
        EXPECT_FALSE(package::build(edited, files, error)) << c.what;
        EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    }
    // A firmware ending exactly at the end of the flash is taken.
    write(dir / "last.bin", random_bytes(2 * 8192, 7));
    package::Inputs fits = in;
    fits.firmware = (dir / "last.bin").string();
    // 0x081FC000 plus two pages, 0x4000, is exactly 0x08200000: the end of the flash is exclusive,
    // so the last byte still lies inside.
    fits.address = 0x081FC000;
    std::vector<package::File> files;
    std::string error;
    EXPECT_TRUE(package::build(fits, files, error)) << error;
}

// `status` is passed each time, so `run` leaves the exit code to the test. Asking for help ends
// with 0, while a refused option must not.
TEST_F(PackageBuilder, ToolRefusesBadOptions) {
    const std::string tool = build_dir() + "/tools/update_package/morvik-package";
    int status = 0;
    EXPECT_NE(run(tool + " --help", &status).find("--firmware FILE"), std::string::npos);
    EXPECT_EQ(status, 0);
    // "12x" starts like a number; the whole text has to be one, so it is refused rather than read
    // as 12.
    EXPECT_NE(run(tool + " --address 12x --out /tmp", &status)
                  .find("--address wants a number, got \"12x\""),
              std::string::npos);
    EXPECT_NE(status, 0);
    EXPECT_NE(run(tool + " --firmware " + in.firmware, &status).find("give exactly one of"),
              std::string::npos);
    EXPECT_NE(status, 0);
}

} // namespace
