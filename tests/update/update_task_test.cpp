// The update task's reports: stages, weighted progress, the error texts, the manifest stage
// over a package from the builder, and the session file.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "applications/system/updater/update_task.h"
#include "package.h"
#include "update_fakes.h"

namespace fs = std::filesystem;
using updatetest::board;

namespace {

// One call of the progress callback, kept by value so that a test can look back over the whole
// sequence and not just at the task's final state.
struct Report {
    std::string status;
    UpdateExecutorTaskStage stage;
    uint8_t percent;
};

// The context must be the fixture's `reports` vector, since the cast is unchecked. The status text
// is copied into a std::string, so a later change of the task's status leaves earlier reports as
// they were.
void record(const char* status, UpdateExecutorTaskStage stage, uint8_t percent, void* context) {
    static_cast<std::vector<Report>*>(context)->push_back({status, stage, percent});
}

std::string text_of(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// A package made by the builder, in the in-memory card.
class UpdateTask : public ::testing::Test {
  protected:
    // Builds a real package from small local files, moves its bytes into the in-memory storage,
    // and only then initialises the task. The callback is set after the init, the same order a
    // test must keep when it re-creates the task.
    void SetUp() override {
        // Test name and process id make the folder unique, so tests running in parallel processes
        // do not write over each other's inputs.
        const fs::path dir =
            fs::path(testing::TempDir()) /
            ("task-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
             "-" + std::to_string(getpid()));
        fs::create_directories(dir / "res/a");
        for (const char* name : {"fw", "sil", "radio", "stage", "res/a/f.txt"}) {
            // The stream is a temporary, closed at the end of the statement, so the content is
            // written out before the builder reads it.
            std::ofstream(dir / name) << "content of " << name;
        }
        package::Inputs in;
        in.firmware = (dir / "fw").string();
        in.sil_fw = (dir / "sil").string();
        in.sil_radio_fw = (dir / "radio").string();
        in.stage = (dir / "stage").string();
        in.resources = (dir / "res").string();
        std::vector<package::File> files;
        std::string error;
        ASSERT_TRUE(package::build(in, files, error)) << error;
        fs::remove_all(dir);
        storage.dirs.insert("/ext/update");
        storage.dirs.insert("/ext/update/f7-1");
        for (const auto& f : files) {
            storage.files[f.path] = f.bytes;
        }
        board.storage = &storage;
        board.hw_target = 7;
        // `board` outlives the fixture and a test may clear this flag, so every set-up puts it
        // back.
        board.target_match = true;
        update_executor_task_init(&task);
        update_executor_task_set_progress_callback(&task, record, &reports);
    }
    // The task is released first, and only then are open records and heap blocks counted, both of
    // which must be back at zero. `board` must also let go of `storage`, a member that dies with
    // the fixture.
    void TearDown() override {
        update_executor_task_deinit(&task);
        board.storage = nullptr;
        EXPECT_EQ(board.open_records, 0);
        EXPECT_EQ(toolboxtest::fakes.heap_blocks, 0);
    }
    // Replaces one string value in the stored manifest. It relies on the spacing `"key": "` and
    // ends the old value at the next quote, so it does not suit values with escaped quotes.
    void set_manifest_field(const std::string& key, const std::string& value) {
        std::string m = text_of(storage.files["/ext/update/f7-1/update.json"]);
        const size_t at = m.find("\"" + key + "\": \"");
        ASSERT_NE(at, std::string::npos);
        // Five stands for the key's two quotes, the colon, the space and the value's opening
        // quote: for "updater_dfu" (11 characters) the value starts 16 characters after the match.
        const size_t start = at + key.size() + 5;
        m.replace(start, m.find('"', start) - start, value);
        storage.files["/ext/update/f7-1/update.json"].assign(m.begin(), m.end());
    }
    std::string status() { return mavo_string_get_cstr(task.state.status); }
    // The 0 does not reach the error text: the status shows the percentage that the running stage
    // had before the error.
    void fail() { update_executor_task_set_progress(&task, UpdateExecutorTaskStageError, 0); }

    Storage storage;
    UpdateExecutorTask task{};
    std::vector<Report> reports;
    toolboxtest::LogCapture log;
};

TEST_F(UpdateTask, ManifestStageActivatesEveryGroupOfTheBuilderPackage) {
    ASSERT_TRUE(update_executor_task_parse_manifest(&task));
    // The sum of the weights of the stages in the active groups. It is the divisor of the overall
    // percentage, and later tests subtract the weights of the groups they switch off.
    EXPECT_EQ(task.state.total_progress_points, 410u);
    // Up to 45 % the groups are unknown: 1; then ReadManifest (weight 0) gives 0.
    for (const Report& r : reports) {
        EXPECT_EQ(r.stage, UpdateExecutorTaskStageReadManifest);
        EXPECT_EQ(r.status, "Loading update manifest");
    }
    ASSERT_GE(reports.size(), 8u);
    EXPECT_EQ(reports[0].percent, 1);
    EXPECT_EQ(reports[4].percent, 1); // 45 %
    EXPECT_EQ(reports.back().percent, 0);
    EXPECT_EQ(task.state.stage_progress, 100);
    EXPECT_TRUE(task.session_config.do_update_resources);
    EXPECT_NE(log.text.find("[I][UpdExecWorker] \x1b[0mStage 1, progress 0"), std::string::npos);
}

TEST_F(UpdateTask, OverallProgressIsWeightedByTheActiveStages) {
    ASSERT_TRUE(update_executor_task_parse_manifest(&task));
    update_executor_task_set_progress(&task, UpdateExecutorTaskStageValidateDFUImage, 0);
    update_executor_task_set_progress(&task, UpdateExecutorTaskStageFlashWrite, 0);
    update_executor_task_set_progress(&task, UpdateExecutorTaskStageFlashValidate, 100);
    // 28 is the whole weight of the firmware stages, counted in full once the last of them stands
    // at 100; 2800 / 410 is cut to 6.
    EXPECT_EQ(reports.back().percent, 28 * 100 / 410);
    update_executor_task_set_progress(&task, UpdateExecutorTaskStage917RadioWrite, 50);
    // Half of the stage's weight of 149 is cut to 74; with the 28 of the finished firmware stages
    // that makes 102, and 10200 / 410 is cut to 24.
    EXPECT_EQ(reports.back().percent, 24);
    EXPECT_EQ(reports.back().status, "Writing 917 Radio FW");
    update_executor_task_set_progress(&task, UpdateExecutorTaskStageResourcesFileUnpack, 0);
    // StageProgress is not a stage of its own: it moves the percentage of the stage already
    // running.
    update_executor_task_set_progress(&task, UpdateExecutorTaskStageProgress, 100);
    EXPECT_EQ(reports.back().percent, 100);
    // Completion keeps what the last stage reached.
    update_executor_task_set_progress(&task, UpdateExecutorTaskStageResourcesFileUnpack, 50);
    const uint8_t reached = reports.back().percent;
    update_executor_task_set_progress(&task, UpdateExecutorTaskStageCompleted, 0);
    EXPECT_EQ(reports.back().percent, reached);
    EXPECT_EQ(reports.back().status, "Restarting...");
}

TEST_F(UpdateTask, AnEmptyDfuPathSkipsTheFirmwareStages) {
    set_manifest_field("updater_dfu", "");
    ASSERT_TRUE(update_executor_task_parse_manifest(&task));
    // Leaving the firmware group out lowers the divisor itself to 382, so the remaining stages can
    // still reach 100 %.
    EXPECT_EQ(task.state.total_progress_points, 410u - 28);
    EXPECT_EQ(task.state.groups & UpdateExecutorTaskStageGroupFirmware, 0u);
    update_executor_task_set_progress(&task, UpdateExecutorTaskStage917RadioWrite, 50);
    // The same radio step as in the weighted test, now without the 28 firmware points: 7400 / 382
    // is cut to 19.
    EXPECT_EQ(reports.back().percent, (149 * 50 / 100) * 100 / 382);
}

TEST_F(UpdateTask, SessionFileChoosesThePartsAndIsCompleted) {
    // Only one of the four keys is given. The other three must be taken as true, and the file must
    // be written back with all four.
    const std::string session = "{\"do_update_resources\": false}";
    storage.files[UPDATE_SESSION_FILE_PATH].assign(session.begin(), session.end());
    ASSERT_TRUE(update_executor_task_parse_manifest(&task));
    EXPECT_EQ(task.state.groups,
              uint32_t(UpdateExecutorTaskStageGroupPrepare | UpdateExecutorTaskStageGroupFirmware |
                       UpdateExecutorTaskStageGroup917 | UpdateExecutorTaskStageGroup917Radio));
    // The 108 points of the resource stages drop out, which leaves 302.
    EXPECT_EQ(task.state.total_progress_points, 410u - 21 - 14 - 73);
    const std::string rewritten = text_of(storage.files[UPDATE_SESSION_FILE_PATH]);
    EXPECT_EQ(rewritten,
              "{\n\t\"do_update_resources\":\tfalse,\n\t\"do_update_u5_firmware\":\ttrue,"
              "\n\t\"do_update_917_firmware\":\ttrue,\n\t\"do_update_917_radio_stack\":"
              "\ttrue\n}");
}

TEST_F(UpdateTask, SessionFileDefaultsAndDeletion) {
    UpdaterSessionConfig config{};
    EXPECT_TRUE(updater_session_config_load(&config));
    EXPECT_TRUE(config.do_update_u5_firmware && config.do_update_917_firmware &&
                config.do_update_917_radio_stack && config.do_update_resources);
    EXPECT_TRUE(updater_session_config_delete());
    EXPECT_EQ(storage.files.count(UPDATE_SESSION_FILE_PATH), 0u);
    EXPECT_TRUE(updater_session_config_delete()); // absent counts as deleted
    // Lets the next open fail: the load must then return false and still fill in the defaults, so
    // a caller can go on with the config.
    storage.failing_opens = 1;
    // Clears the result of the first load, so the flags checked below do not carry over from it.
    config = {};
    EXPECT_FALSE(updater_session_config_load(&config));
    EXPECT_TRUE(config.do_update_u5_firmware && config.do_update_resources);
}

TEST_F(UpdateTask, ManifestStageFailuresReadAsTheTableSays) {
    struct Case {
        const char* what;
        void (*edit)(Storage&);
        const char* status;
    };
    // Each edit spoils one thing the manifest stage checks. The status ends in the stage number
    // and the percentage reached, so "#[1-55]" means stage 1 stopped at 55, and the rising numbers
    // follow the order of the checks.
    const Case cases[] = {
        {"target", [](Storage&) { board.target_match = false; }, "HW version mismatch\n#[1-5]"},
        {"pointer", [](Storage& s) { s.files.erase("/ext/.sys_update.txt"); },
         "Manifest pointer error\n#[1-15]"},
        {"manifest", [](Storage& s) { s.files["/ext/update/f7-1/update.json"] = {'{'}; },
         "Manifest load error\n#[1-25]"},
        {"dfu", [](Storage& s) { s.files.erase("/ext/update/f7-1/firmware.dfu"); },
         "No DFU file\n#[1-55]"},
        {"917", [](Storage& s) { s.files.erase("/ext/update/f7-1/sil_fw.rps"); },
         "No 917 FW file\n#[1-65]"},
        {"radio", [](Storage& s) { s.files.erase("/ext/update/f7-1/sil_radio_fw.rps"); },
         "No NWP FW file\n#[1-75]"},
        {"resources", [](Storage& s) { s.files.erase("/ext/update/f7-1/resources.tar"); },
         "No Resources file\n#[1-90]"},
    };
    // A copy of the intact card; each case starts from it, so the damage of one case does not
    // reach the next.
    const auto files = storage.files;
    for (const Case& c : cases) {
        storage.files = files;
        board.target_match = true;
        // The first error sticks to a task, so each case needs a fresh one, with its callback set
        // again.
        update_executor_task_deinit(&task);
        update_executor_task_init(&task);
        update_executor_task_set_progress_callback(&task, record, &reports);
        c.edit(storage);
        EXPECT_FALSE(update_executor_task_parse_manifest(&task)) << c.what;
        fail();
        EXPECT_EQ(status(), c.status) << c.what;
    }
}

TEST_F(UpdateTask, ErrorTextsByStageAndPercentage) {
    EXPECT_STREQ(update_task_error_detail(UpdateExecutorTaskStageValidateDFUImage, 0),
                 "Failed to open DFU file");
    EXPECT_STREQ(update_task_error_detail(UpdateExecutorTaskStageValidateDFUImage, 50),
                 "DFU file read error");
    EXPECT_STREQ(update_task_error_detail(UpdateExecutorTaskStageValidateDFUImage, 98),
                 "DFU file CRC mismatch");
    // The same stage has texts for 25 and 55, but a percentage without an entry falls back to the
    // general text.
    EXPECT_STREQ(update_task_error_detail(UpdateExecutorTaskStageReadManifest, 50),
                 "Unknown error");
    EXPECT_STREQ(update_task_error_detail(UpdateExecutorTaskStageCompleted, 0), "Unknown error");
    EXPECT_STREQ(update_task_error_detail(UpdateExecutorTaskStage917RadioInstall, 100),
                 "NWP install error");
}

TEST_F(UpdateTask, TheFirstErrorWinsAndFreezesTheStagePercentage) {
    ASSERT_TRUE(update_executor_task_parse_manifest(&task));
    update_executor_task_set_progress(&task, UpdateExecutorTaskStageValidateDFUImage, 0);
    update_executor_task_set_progress(&task, UpdateExecutorTaskStageProgress, 99);
    // Taken before the error, because the error report must repeat the overall percentage instead
    // of dropping to the 0 passed by fail().
    const uint8_t overall = reports.back().percent;
    fail();
    EXPECT_EQ(reports.back().status, "DFU file CRC mismatch\n#[2-99]");
    EXPECT_EQ(reports.back().stage, UpdateExecutorTaskStageError);
    EXPECT_EQ(reports.back().percent, overall);
    EXPECT_EQ(task.state.stage_progress, 99);
    const size_t count = reports.size();
    // A second error is ignored altogether: no callback, and the status keeps the text and the
    // numbers of the first.
    update_executor_task_set_progress(&task, UpdateExecutorTaskStageError, 50);
    EXPECT_EQ(reports.size(), count);
    EXPECT_EQ(status(), "DFU file CRC mismatch\n#[2-99]");
}

TEST_F(UpdateTask, OpeningAFileLogsItsName) {
    MavoString* name = mavo_string_alloc_set_str("/ext/update/f7-1/firmware.dfu");
    EXPECT_TRUE(update_executor_task_open_file(&task, name));
    EXPECT_TRUE(update_executor_task_open_file(&task, name)); // the open one is closed first
    mavo_string_set_str(name, "/ext/none");
    EXPECT_FALSE(update_executor_task_open_file(&task, name));
    mavo_string_free(name);
    // The log is searched for the file that could not be opened, which shows that the name is
    // logged even when the open fails.
    EXPECT_NE(log.text.find("[I][UpdExecWorker] \x1b[0mOpening file: /ext/none"),
              std::string::npos);
}

} // namespace
