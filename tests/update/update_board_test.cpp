// The whole update on the board, from packages made by morvik-package: the updater's services
// boot, the worker writes the firmware into flash and compares it, installs the resources on
// the card, deletes the session file and resets, and the board ends the run there. Failures
// made for real (files missing or damaged on the card, images that cannot be written) stop
// on their error text, and leave the session file in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "boot_harness.h"
#include "device_log.h"
#include "dfuse_writer.h"
#include "sim/models/chip.h"
#include "sim/models/factory_data.h"
#include "sim/models/state_file.h"
#include "sim/parts/sd_card.h"
#include "sim/parts/siwx917.h"
#include "storage_test_util.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;
using storage_test::run;

constexpr uint32_t kFlashBase = 0x08000000;
// Flash ends at 0x08000000 + 0x200000 = 0x08200000, and flash.bin has exactly this size, with
// offset 0 standing for kFlashBase.
constexpr size_t kFlashSize = 2 * 1024 * 1024;
// Flash is handled in pages of this size; an element that starts inside a page is refused, as the
// row ElementOffAPage shows.
constexpr size_t kPage = 8192;

// The environment variable wins; without it the tools are looked up relative to the working
// directory.
std::string build_dir() {
    const char* dir = getenv("MORVIK_BUILD_DIR");
    return dir != nullptr ? dir : ".";
}

// A seed gives the same bytes on every run, so a failure can be repeated. Each input has its own
// seed, so that one image landing in another's place is noticed.
Bytes random_bytes(size_t size, unsigned seed) {
    std::mt19937 gen(seed);
    Bytes out(size);
    for (auto& b : out) {
        b = uint8_t(gen());
    }
    return out;
}

void write(const fs::path& path, const Bytes& bytes) {
    fs::create_directories(path.parent_path());
    // The stream is a temporary that closes at the end of the statement, so the bytes are in the
    // file before a tool started next reads it.
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}
// A file that cannot be opened comes back as empty bytes, without an error.
Bytes read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}
void write_text(const fs::path& path, const std::string& text) {
    write(path, Bytes(text.begin(), text.end()));
}

// Factory data whose first OTP block names hardware target `target`.
void write_factory_data(const fs::path& dir, uint8_t target) {
    // The 26 bytes of otp1 overwrite the start of the block, with the target at index 23; the
    // other 486 bytes stay 0xFF.
    std::vector<uint8_t> payload(512, 0xFF);
    const std::vector<uint8_t> otp1 = {0x13, 0x37, 1,    1,    0x10, 0x20,   0x30, 0x40, 0xA0,
                                       0xA1, 0xA2, 0xA3, 0xA4, 0xA5, 'M',    'V',  'K',  '-',
                                       '0',  '0',  '0',  '1',  1,    target, 2,    0};
    std::copy(otp1.begin(), otp1.end(), payload.begin());
    const sim::FactoryDataOptions options;
    // The unique id follows at offset 512 and comes from the default options.
    payload.insert(payload.end(), options.unique_id.begin(), options.unique_id.end());
    write(dir / sim::kFactoryDataFile, sim::state_file::wrap("OTPD", 1, payload));
}

// Runs a command that must succeed and returns its output, with stderr merged in so that a failure
// shows the tool's message. It uses EXPECT because a fatal assertion cannot be used in a function
// that returns a value; the caller goes on after a failure.
std::string sh(const std::string& command) {
    std::string out;
    EXPECT_EQ(run(command + " 2>&1", &out), 0) << command << "\n" << out;
    return out;
}

// The usual order is SetUp for the inputs and an empty card, stage() for the package, changes to
// the card or the fault options, then boot(). The members are public because the functions in the
// failures() table change them from outside the class.
class UpdateBoard : public ::testing::Test {
  public:
    // Must stay the first member: the initializers of in and card use it, and members are
    // initialized in the order of their declaration.
    fs::path dir = morvik::testing::fresh_board_dir();
    fs::path in = dir / "in";
    fs::path card = dir / sim::parts::kCardImageFile;
    std::string card_tool = build_dir() + "/tools/card/morvik-card";
    // 24,676 bytes: three full pages and 100 bytes of a fourth, which leaves a page tail to check
    // for erasure.
    Bytes firmware = random_bytes(3 * kPage + 100, 1);
    uint32_t address = kFlashBase;

    void SetUp() override {
        write(in / "sil_fw.rps", random_bytes(3000, 2));
        write(in / "sil_radio.rps", random_bytes(4000, 3));
        write(in / "stage.bin", random_bytes(64, 4));
        write_text(in / "res/apps_assets/shared/fonts/a.font", "font bytes\n");
        write(in / "res/apps_assets/shared/images/b.image", random_bytes(9000, 5));
        write_text(in / "res/top.txt", "top\n");
        // Holds no file, so it reaches the card only if the package carries folders as entries of
        // their own.
        fs::create_directories(in / "res/empty");
        storage_test::create_card(card, "300M");
    }

    // The package onto the card; the co-processor's steps stay off unless asked for.
    void stage(const std::string& extra = "", bool with_coprocessor = false) {
        // Written at each call, so a test sets firmware and address before it calls stage().
        write(in / "firmware.bin", firmware);
        char at[16];
        // "0x" and eight digits take 10 characters and the terminator one more, so 16 are enough.
        snprintf(at, sizeof at, "0x%08X", address);
        sh(build_dir() + "/tools/update_package/morvik-package --firmware " +
           (in / "firmware.bin").string() + " --address " + at + " --sil-fw " +
           (in / "sil_fw.rps").string() + " --sil-radio " + (in / "sil_radio.rps").string() +
           " --resources " + (in / "res").string() + " --stage " + (in / "stage.bin").string() +
           " --card " + card.string() + " " + extra);
        // Written after the package is on the card, so these are the settings the boot finds. With
        // both off, the worker goes from stage 4 to stage 11 without stages 5 to 8.
        if (!with_coprocessor) {
            put_text("/ext/.update_session.json",
                     R"({"do_update_917_firmware": false, "do_update_917_radio_stack": false})");
        }
    }

    void put(const fs::path& local, const std::string& path) {
        sh(card_tool + " put " + local.string() + " " + card.string() + ":" + path);
    }
    void put_text(const std::string& path, const std::string& text) {
        write_text(dir / "put.tmp", text);
        put(dir / "put.tmp", path);
    }
    void sh_rm(const std::string& path) { sh(card_tool + " rm " + card.string() + ":" + path); }
    void mkdir(const std::string& path) { sh(card_tool + " mkdir " + card.string() + ":" + path); }
    // Swaps only the DFU file inside the finished package; the rest stays as the builder made it.
    void put_dfu(const Bytes& dfu) {
        write(dir / "put.dfu", dfu);
        put(dir / "put.dfu", "/ext/update/f7-1/firmware.dfu");
    }
    // Uses run() and not sh(), because a missing file is an answer here and not a test failure.
    // Any non-zero exit of the tool counts as absent.
    bool on_card(const std::string& path) {
        std::string out;
        return run(card_tool + " cat " + card.string() + ":" + path + " >/dev/null 2>&1", &out) ==
               0;
    }
    Bytes card_file(const std::string& path) {
        sh(card_tool + " get " + card.string() + ":" + path + " " + (dir / "got.tmp").string());
        return read(dir / "got.tmp");
    }

    // The co-processor part's options (faults) for the boots.
    sim::parts::Siwx917Options coprocessor;
    // The card part's faults for the boots.
    sim::parts::SdCardFaults card_faults;

    // Boots the board from dir, so flash and card keep what an earlier boot in the same test left.
    // A run that does not end in the reset goes on to the limit of `seconds`, so a larger value
    // makes failing tests longer.
    morvik::testing::BootRun boot(double seconds = 20) {
        morvik::testing::BootSetup setup;
        setup.board_dir = dir;
        setup.time_limit_s = seconds;
        setup.boots.reset();
        // The fault options are copied in at each boot, so a test has to set them before it calls
        // boot().
        setup.values.of<sim::parts::Siwx917Options>() = coprocessor;
        setup.values.of<sim::parts::SdCardOptions>().faults = card_faults;
        return morvik::testing::boot("update_board_image", setup);
    }
    // Only the co-processor's firmware, not its radio stack.
    void firmware_only() {
        // Call it after stage(), which writes the same file when the co-processor is off. The
        // firmware's key is left out and its step still runs: the rows that use this fail in
        // stages 7 and 8.
        put_text("/ext/.update_session.json", R"({"do_update_917_radio_stack": false})");
    }

    // Keeps the order of the log, which lets tests compare neighbouring lines and look at the last
    // one.
    static std::vector<std::string> lines(const morvik::testing::BootRun& r, const char* tag) {
        std::vector<std::string> out;
        for (const auto& e : morvik::testing::parse_log(r.serial)) {
            if (e.tag == tag) {
                out.push_back(e.message);
            }
        }
        return out;
    }
    static std::vector<std::string> stages(const morvik::testing::BootRun& r) {
        std::vector<std::string> out;
        for (const std::string& m : lines(r, "UpdExecWorker")) {
            // A match at position 0 is a prefix test; the worker logs other lines under the same
            // tag, such as "Opening file: ...".
            if (m.rfind("Stage ", 0) == 0) {
                out.push_back(m);
            }
        }
        return out;
    }
};

TEST_F(UpdateBoard, PackageFromTheBuilderIsInstalledAndTheRunEndsAtTheReset) {
    stage();
    const auto r = boot();
    ASSERT_TRUE(r.outcome.update_completed) << r.serial;
    EXPECT_EQ(r.end(), sim::BootEnd::Reset);
    // The status of a run that ended at the reset after a completed update.
    EXPECT_EQ(sim::exit_status(r.outcome), 6);

    // A new card has no resource manifest, so there is nothing to clean up.
    const std::vector<std::string> road = {"Stage 1, progress 0",   "Stage 1, progress 0",
                                           "Stage 2, progress 0",   "Stage 3, progress 0",
                                           "Stage 4, progress 0",   "Stage 11, progress 0",
                                           "Stage 12, progress 100"};
    EXPECT_EQ(stages(r), road) << r.serial;
    const auto worker = lines(r, "UpdExecTask");
    EXPECT_NE(std::find(worker.begin(), worker.end(), "No existing manifest"), worker.end());
    const auto shown = lines(r, "UpdateExecutor");
    EXPECT_NE(std::find(shown.begin(), shown.end(), "Restarting device"), shown.end());

    // Flash holds the firmware at its address, and the rest of its last page is erased.
    const Bytes flash = read(dir / "flash.bin");
    // A fatal check, because the iterators below run up to four pages into the data.
    ASSERT_EQ(flash.size(), kFlashSize);
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), flash.begin()));
    // Covers offsets 24,676 to 32,767, the 8,092 bytes behind the firmware in its fourth page.
    EXPECT_TRUE(std::all_of(flash.begin() + long(firmware.size()), flash.begin() + 4 * kPage,
                            [](uint8_t b) { return b == 0xFF; }));

    // The card holds the resources as the folder has them, the session file is gone.
    EXPECT_FALSE(on_card("/ext/.update_session.json"));
    sh(card_tool + " get -r " + card.string() + ":/ext/apps_assets " + (dir / "out").string());
    // diff prints nothing when both trees are equal. On a difference it also exits with a non-zero
    // status, so sh() fails too and shows the output.
    EXPECT_EQ(sh("diff -r " + (in / "res/apps_assets").string() + " " + (dir / "out").string()),
              "");
    EXPECT_EQ(card_file("/ext/top.txt"), read(in / "res/top.txt"));
    EXPECT_NE(sh(card_tool + " ls " + card.string() + ":/ext").find("empty"), std::string::npos);
    std::string fsck;
    EXPECT_EQ(storage_test::fsck_partition(card, 2, &fsck), 0) << fsck;

    // The summary tells what flash, the co-processor's slots and the card hold.
    EXPECT_NE(r.outcome.summary.find("/ext/top.txt"), std::string::npos) << r.outcome.summary;
    // The package carried co-processor images, but stage() turned their steps off, so the slots
    // must still be empty.
    EXPECT_NE(r.outcome.summary.find("917    no image installed"), std::string::npos)
        << r.outcome.summary;
    char flash_line[64];
    // The size is right-aligned in ten columns, so 24676 has five spaces before it.
    snprintf(flash_line, sizeof flash_line, "%10zu bytes", firmware.size());
    EXPECT_NE(r.outcome.summary.find(flash_line), std::string::npos) << r.outcome.summary;
}

TEST_F(UpdateBoard, CoprocessorImagesGoIntoTheirSlots) {
    stage("", true);
    // The two transfers to the co-processor need more device time than the default limit of 20 s
    // is meant for.
    const auto r = boot(60);
    ASSERT_TRUE(r.outcome.update_completed) << r.serial;
    const std::vector<std::string> road = {
        "Stage 1, progress 0",   "Stage 1, progress 0",   "Stage 2, progress 0",
        "Stage 3, progress 0",   "Stage 4, progress 0",   "Stage 5, progress 0",
        "Stage 6, progress 0",   "Stage 6, progress 100", "Stage 7, progress 0",
        "Stage 8, progress 0",   "Stage 8, progress 100", "Stage 11, progress 0",
        "Stage 12, progress 100"};
    // The radio stack goes first, written in stage 5 and installed in stage 6; the firmware
    // follows in stages 7 and 8. Each install stage reports 0 and then 100.
    EXPECT_EQ(stages(r), road) << r.serial;
    using sim::parts::Siwx917Image;
    // The slots hold the whole .rps files, the radio stack in slot 0 and the firmware in slot 1.
    EXPECT_EQ(read(dir / sim::parts::siwx917_slot_file(Siwx917Image::Wireless, '0')),
              read(in / "sil_radio.rps"));
    EXPECT_EQ(read(dir / sim::parts::siwx917_slot_file(Siwx917Image::M4, '1')),
              read(in / "sil_fw.rps"));
    EXPECT_NE(r.outcome.summary.find(sim::parts::siwx917_slot_file(Siwx917Image::M4, '1')),
              std::string::npos)
        << r.outcome.summary;
}

TEST_F(UpdateBoard, ASilentCoprocessorIsTriedThreeTimesAtFallingRates) {
    stage("", true);
    coprocessor.silent = true;
    const auto r = boot(20);
    EXPECT_FALSE(r.outcome.update_completed);
    const auto worker = lines(r, "UpdExecTask");
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // The ratio is the attempt's number less one, so attempts 1, 2 and 3 use 0, 1 and 2.
        const std::string line =
            "Attempt " + std::to_string(attempt) +
            "/3 for 917 NWP update (baud_throttle_ratio: " + std::to_string(attempt - 1) + ")";
        EXPECT_NE(std::find(worker.begin(), worker.end(), line), worker.end()) << line;
        const std::string failed = "917 NWP update attempt " + std::to_string(attempt) + " failed";
        EXPECT_NE(std::find(worker.begin(), worker.end(), failed), worker.end()) << failed;
    }
    // Nothing may follow the giving up, so this has to be the task's last line.
    EXPECT_EQ(worker.back(), "917 NWP update failed after all retries");
    // The firmware's turn never comes.
    EXPECT_EQ(std::find(worker.begin(), worker.end(),
                        "Starting 917 FW update from: /ext/update/f7-1/sil_fw.rps"),
              worker.end());
}

TEST_F(UpdateBoard, ARateTheCoprocessorCannotHoldFallsBackToTheNextAttempt) {
    stage("", true);
    // The rate of the first attempt is above this limit, while the one at ratio 1 is held, so
    // exactly the second attempt must get through.
    coprocessor.max_baud = 460800;
    const auto r = boot(60);
    ASSERT_TRUE(r.outcome.update_completed) << r.serial;
    const auto worker = lines(r, "UpdExecTask");
    EXPECT_NE(std::find(worker.begin(), worker.end(), "917 NWP update attempt 1 failed"),
              worker.end());
    EXPECT_NE(std::find(worker.begin(), worker.end(),
                        "Attempt 2/3 for 917 NWP update (baud_throttle_ratio: 1)"),
              worker.end());
    // The retries were for the radio stack; the firmware in its slot shows that the update then
    // went on to the next image.
    EXPECT_EQ(read(dir / sim::parts::siwx917_slot_file(sim::parts::Siwx917Image::M4, '1')),
              read(in / "sil_fw.rps"));
}

// The main job as scripts/run does it: the demo package of the repository, built by
// morvik-package, on the updater image itself (with the power service).
TEST_F(UpdateBoard, TheDemoPackageOnTheUpdaterImage) {
    const fs::path demo = fs::path(MORVIK_SOURCE_DIR) / "tools/update_package/demo";
    // Does not go through stage(), which would pack the test's own inputs and turn the
    // co-processor's steps off.
    sh(build_dir() + "/tools/update_package/morvik-package --firmware " +
       (demo / "firmware.bin").string() + " --sil-fw " + (demo / "sil_fw.rps").string() +
       " --sil-radio " + (demo / "sil_radio_fw.rps").string() + " --resources " +
       (demo / "resources").string() + " --stage " + (demo / "updater_stage.bin").string() +
       " --card " + card.string());
    // Set up by hand because the fixture's boot() starts update_board_image, while this test needs
    // the updater image itself.
    morvik::testing::BootSetup setup;
    setup.board_dir = dir;
    setup.time_limit_s = 60;
    setup.boots.reset();
    const auto r = morvik::testing::boot("morvik-updater", setup);
    ASSERT_TRUE(r.outcome.update_completed) << r.serial;
    const Bytes flash = read(dir / "flash.bin");
    const Bytes firmware_bin = read(demo / "firmware.bin");
    // No address was given to the builder, so the firmware is expected at the start of flash.
    EXPECT_TRUE(std::equal(firmware_bin.begin(), firmware_bin.end(), flash.begin()));
    using sim::parts::Siwx917Image;
    EXPECT_EQ(read(dir / sim::parts::siwx917_slot_file(Siwx917Image::Wireless, '0')),
              read(demo / "sil_radio_fw.rps"));
    EXPECT_EQ(read(dir / sim::parts::siwx917_slot_file(Siwx917Image::M4, '1')),
              read(demo / "sil_fw.rps"));
    EXPECT_EQ(card_file("/ext/apps/demo/settings.txt"),
              read(demo / "resources/apps/demo/settings.txt"));
    EXPECT_FALSE(on_card("/ext/.update_session.json"));
}

TEST_F(UpdateBoard, AnElementEndingExactlyAtTheEndOfFlashIsWritten) {
    // 0x08200000 - 0x4000 = 0x081FC000. With exactly two pages of data the last byte lands on
    // 0x081FFFFF, so a bounds check that is off by one would refuse the element.
    address = uint32_t(kFlashBase + kFlashSize - 2 * kPage);
    firmware = random_bytes(2 * kPage, 7);
    stage();
    const auto r = boot();
    ASSERT_TRUE(r.outcome.update_completed) << r.serial;
    const Bytes flash = read(dir / "flash.bin");
    EXPECT_TRUE(std::equal(firmware.begin(), firmware.end(), flash.end() - long(firmware.size())));
    // An element judged to be out of range would be reported as skipped in this log.
    for (const std::string& m : lines(r, "DfuFile")) {
        EXPECT_EQ(m.find("skipping"), std::string::npos) << m;
    }
}

TEST_F(UpdateBoard, ASecondPackageReplacesTheResourcesOfTheFirst) {
    stage();
    // The first update must complete, because the manifest it leaves on the card is what the
    // second one cleans up from.
    ASSERT_TRUE(boot().outcome.update_completed);
    fs::remove(in / "res/top.txt");
    fs::remove_all(in / "res/apps_assets/shared/images");
    write_text(in / "res/new.txt", "new\n");
    stage("--timestamp 2");
    const auto r = boot();
    ASSERT_TRUE(r.outcome.update_completed) << r.serial;
    const std::vector<std::string> road = {
        "Stage 1, progress 0",  "Stage 1, progress 0",  "Stage 2, progress 0",
        "Stage 3, progress 0",  "Stage 4, progress 0",  "Stage 9, progress 0",
        "Stage 10, progress 0", "Stage 11, progress 0", "Stage 12, progress 100"};
    // Stages 9 and 10 appear here, unlike on a new card, because the card now holds the resource
    // manifest of the first package.
    EXPECT_EQ(stages(r), road) << r.serial;
    EXPECT_FALSE(on_card("/ext/top.txt"));
    EXPECT_FALSE(on_card("/ext/apps_assets/shared/images/b.image"));
    EXPECT_EQ(card_file("/ext/new.txt"), read(in / "res/new.txt"));
    // The folder has to go as well as its file, so the listing of its parent is searched for the
    // name.
    const std::string listing = sh(card_tool + " ls " + card.string() + ":/ext/apps_assets/shared");
    EXPECT_EQ(listing.find("images"), std::string::npos) << listing;
}

// A card that fails between the existence check and the open: the manifest's checks pass
// (the worker reaches the DFU stage and opens the file), and the open's read of the folder
// ends in a data CRC error. Transfers 84 to 87 of this boot are the open's; 85 sits inside.
TEST_F(UpdateBoard, ACardFailingAfterTheChecksFailsTheDfuOpen) {
    stage();
    // The number counts the transfers of the whole boot. Anything that changes what is read before
    // the open moves the window of 84 to 87, and this value has to follow.
    card_faults.data_crc_error_at = 85;
    const auto r = boot();
    EXPECT_FALSE(r.outcome.update_completed);
    const auto worker = lines(r, "UpdExecWorker");
    const auto opening =
        std::find(worker.begin(), worker.end(), "Opening file: /ext/update/f7-1/firmware.dfu");
    // A fatal check, because the iterator is dereferenced through its neighbours below.
    ASSERT_NE(opening, worker.end()) << r.serial;
    EXPECT_EQ(*std::prev(opening), "Stage 2, progress 0");
    // The error stage comes straight after the open, so nothing of the file was processed in
    // between.
    EXPECT_EQ(*std::next(opening), "Stage 13, progress 0");
    // The driver's own error line shows that the open failed on the card transfer and not on a
    // missing file.
    const auto card_errors = lines(r, "MavoHalSDMMC");
    EXPECT_NE(
        std::find_if(card_errors.begin(), card_errors.end(),
                     [](const std::string& m) { return m.rfind("DMA operation error", 0) == 0; }),
        card_errors.end())
        << r.serial;
    const auto shown = lines(r, "UpdateExecutor");
    ASSERT_GE(shown.size(), 2u) << r.serial;
    // The brackets hold the stage that failed and its progress, here stage 2 at 0, while the line
    // itself is already in error stage 13.
    EXPECT_EQ(shown[shown.size() - 2], "Stage 13, 0%: Failed to open DFU file #[2-0]");
    EXPECT_EQ(shown.back(), "Update failed");
    EXPECT_TRUE(on_card("/ext/.update_session.json"));
}

// A failure made for real on the card, and the error text it shows.
struct Failure {
    // Becomes part of the test's name, so it must be unique and made of letters and digits.
    const char* name;
    // Runs after a plain stage() and before the boot; it may stage again, change the card or set
    // fault options.
    std::function<void(UpdateBoard&)> make;
    const char* status; // the executor's line for the error stage
};

// The parameter is the index of a row in failures(), not the row itself.
class UpdateBoardFailure : public UpdateBoard, public ::testing::WithParamInterface<int> {};

// Leaves the device ids at the writer's defaults; the row DfuForAnotherDevice calls the writer
// itself to pass others.
Bytes dfu_with(const std::vector<dfuse::Element>& elements) {
    return dfuse::file({{"", elements}});
}

// Built on the first call and kept, so the references that the tests take stay valid and an index
// means the same row everywhere.
const std::vector<Failure>& failures() {
    static const std::vector<Failure> table = {
        {"DeviceOfAnotherTarget", [](UpdateBoard& t) { write_factory_data(t.dir, 3); },
         "HW version mismatch #[1-5]"},
        {"NoPointerFile", [](UpdateBoard& t) { t.sh_rm("/ext/.sys_update.txt"); },
         "Manifest pointer error #[1-15]"},
        {"ManifestForAnotherTarget", [](UpdateBoard& t) { t.stage("--target 9"); },
         "Manifest load error #[1-25]"},
        {"NoDfuFile", [](UpdateBoard& t) { t.sh_rm("/ext/update/f7-1/firmware.dfu"); },
         "No DFU file #[1-55]"},
        {"No917File",
         [](UpdateBoard& t) {
             // Staged again with the co-processor's steps on, so that the file removed next is one
             // this update needs.
             t.stage("", true);
             t.sh_rm("/ext/update/f7-1/sil_fw.rps");
         },
         "No 917 FW file #[1-65]"},
        {"NoRadioFile",
         [](UpdateBoard& t) {
             t.stage("", true);
             t.sh_rm("/ext/update/f7-1/sil_radio_fw.rps");
         },
         "No NWP FW file #[1-75]"},
        {"NoResources", [](UpdateBoard& t) { t.sh_rm("/ext/update/f7-1/resources.tar"); },
         "No Resources file #[1-90]"},
        {"SmallDfuFileDamaged",
         [](UpdateBoard& t) {
             Bytes dfu = dfu_with({{kFlashBase, random_bytes(400, 8)}});
             // A DfuSe file has 11 + 274 + 8 = 293 bytes before the first element's data, so byte
             // 300 is data byte 7. The bit is flipped after the file was built, so its checksum no
             // longer fits.
             dfu[300] ^= 1;
             t.put_dfu(dfu);
         },
         "DFU file read error #[2-72]"},
        {"DfuFileDamaged",
         [](UpdateBoard& t) {
             Bytes dfu = dfu_with({{kFlashBase, random_bytes(3 * kPage, 8)}});
             // Byte 5000 is again inside the data. This larger file ends on the CRC text, where
             // the small one ends on a read error.
             dfu[5000] ^= 1;
             t.put_dfu(dfu);
         },
         "DFU file CRC mismatch #[2-98]"},
        {"DfuForAnotherDevice",
         [](UpdateBoard& t) {
             // The file is intact and only its device ids differ, yet it stops on the same text as
             // a damaged one; the text does not tell the two apart.
             t.put_dfu(dfuse::file({{"", {{kFlashBase, random_bytes(3 * kPage, 8)}}}},
                                   {0x0483, 0xDF11, 0x0200}));
         },
         "DFU file CRC mismatch #[2-98]"},
        {"ElementOffAPage",
         [](UpdateBoard& t) {
             // 4096 is half of a page, so the element does not start on a page boundary and the
             // write stage refuses it.
             t.put_dfu(dfu_with({{kFlashBase + 4096, random_bytes(3000, 9)}}));
         },
         "Flash write error #[3-0]"},
        {"TwoElementsOnOnePage",
         [](UpdateBoard& t) {
             // Both elements go to the first page with different bytes. Writing passes, and only
             // the compare in stage 4 finds that flash no longer holds the first one.
             t.put_dfu(dfu_with(
                 {{kFlashBase, random_bytes(100, 10)}, {kFlashBase, random_bytes(100, 11)}}));
         },
         "Flash compare error #[4-0]"},
        {"SilentBootloader",
         [](UpdateBoard& t) {
             t.stage("", true);
             // The radio stack's turn comes first, so silence already stops the update in stage 5.
             t.coprocessor.silent = true;
         },
         "NWP write error #[5-0]"},
        {"RadioStackInstallFails",
         [](UpdateBoard& t) {
             t.stage("", true);
             // The image is still transferred in stage 5 and the failure comes in stage 6. The
             // expected text stops after "6-" and leaves the progress open.
             t.coprocessor.install_fails = true;
         },
         "NWP install error #[6-"},
        {"SilentBootloaderForTheFirmware",
         [](UpdateBoard& t) {
             t.stage("", true);
             // With the radio stack off, the firmware is the first to meet the silent
             // co-processor, which moves the error to stage 7.
             t.firmware_only();
             t.coprocessor.silent = true;
         },
         "917 FW write error #[7-0]"},
        {"FirmwareInstallFails",
         [](UpdateBoard& t) {
             t.stage("", true);
             t.firmware_only();
             t.coprocessor.install_fails = true;
         },
         "917 FW install error #[8-"},
        {"BrokenArchive",
         [](UpdateBoard& t) {
             // Random bytes do not form a tar archive. The failure comes in stage 11, after the
             // firmware has already been written and compared.
             write(t.dir / "bad.tar", random_bytes(5000, 12));
             t.put(t.dir / "bad.tar", "/ext/update/f7-1/resources.tar");
         },
         "SD unpack error #[11-0]"},
    };
    return table;
}

TEST_P(UpdateBoardFailure, StopsOnItsErrorAndKeepsTheSessionFile) {
    const Failure& f = failures()[size_t(GetParam())];
    // Each row starts from a complete package without the co-processor's steps, so what make()
    // changes is the only cause of the failure.
    stage();
    f.make(*this);
    // Three silent attempts at a co-processor take some 10 s.
    const auto r = boot(20);
    EXPECT_FALSE(r.outcome.update_completed);
    // A failed update does not reset the board: the run lasts until the limit, and the single boot
    // checked below rules out a restart loop.
    EXPECT_EQ(r.end(), sim::BootEnd::TimeLimit) << r.serial;
    EXPECT_EQ(r.outcome.boots, 1u);
    const auto shown = lines(r, "UpdateExecutor");
    // Needed before the line ahead of the last one is read at size() - 2.
    ASSERT_GE(shown.size(), 2u) << r.serial;
    EXPECT_EQ(shown.back(), "Update failed");
    // Searched as a part of the line, because the executor puts the stage and percentage before
    // the text and some rows leave its end open.
    EXPECT_NE(shown[shown.size() - 2].find(f.status), std::string::npos) << shown[shown.size() - 2];
    EXPECT_TRUE(on_card("/ext/.update_session.json"));
}

// The range excludes its end and follows the size of the table, so a new row becomes a test under
// its own name without a change here.
INSTANTIATE_TEST_SUITE_P(Rows, UpdateBoardFailure, ::testing::Range(0, int(failures().size())),
                         [](const auto& row) { return failures()[size_t(row.param)].name; });

} // namespace
