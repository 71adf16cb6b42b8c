// The resources step: the previous install's files and folders removed as its manifest lists
// them, the new archive (from the package builder) unpacked into /ext.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

#include "applications/system/updater/update_resources.h"
#include "package.h"
#include "update_fakes.h"

namespace fs = std::filesystem;
using updatetest::board;

namespace {

// Runs the manifest stage and the resources step against an in-memory storage. That storage lives
// for one test, so a second install() meets what the first one left, as an update over an older
// install does.
class Resources : public ::testing::Test {
  protected:
    // `board` is a global shared by the tests, so the fields used here are set again each time.
    void SetUp() override {
        board.storage = &storage;
        board.hw_target = 7;
        board.target_match = true;
        // install() puts the package's files straight into `storage.files` without creating their
        // folders, so the folders are entered here.
        storage.dirs.insert("/ext/update");
        storage.dirs.insert("/ext/update/f7-1");
    }
    void TearDown() override {
        // The storage is a member of the fixture and ends with it, so the global pointer must not
        // outlive it.
        board.storage = nullptr;
        EXPECT_EQ(board.open_records, 0);
        EXPECT_EQ(toolboxtest::fakes.heap_blocks, 0);
    }
    // Stages a package whose resources are `tree` (paths to contents; a path ending in "/" is
    // an empty folder) and runs the manifest stage and the resources step.
    bool install(const std::map<std::string, std::string>& tree) {
        // The process id keeps test processes running at the same time out of each other's folder.
        const fs::path dir =
            fs::path(testing::TempDir()) / ("resources-" + std::to_string(getpid()));
        fs::remove_all(dir);
        for (const auto& [path, content] : tree) {
            if (path.back() == '/') {
                fs::create_directories(dir / "res" / path);
            } else {
                fs::create_directories((dir / "res" / path).parent_path());
                std::ofstream(dir / "res" / path) << content;
            }
        }
        // Each of these inputs just holds its own name as content; only the resource tree differs
        // between installs.
        for (const char* name : {"fw", "sil", "radio", "stage"}) {
            std::ofstream(dir / name) << name;
        }
        package::Inputs in;
        in.firmware = (dir / "fw").string();
        in.sil_fw = (dir / "sil").string();
        in.sil_radio_fw = (dir / "radio").string();
        in.stage = (dir / "stage").string();
        in.resources = (dir / "res").string();
        std::vector<package::File> files;
        std::string error;
        EXPECT_TRUE(package::build(in, files, error)) << error;
        fs::remove_all(dir);
        // Package files overwrite those at the same path and leave the rest, so an earlier
        // install's /ext/Manifest is still there for the clean-up.
        for (const auto& f : files) {
            storage.files[f.path] = f.bytes;
        }
        UpdateExecutorTask task{};
        update_executor_task_init(&task);
        EXPECT_TRUE(update_executor_task_parse_manifest(&task));
        const bool ok = update_task_update_resources(&task);
        // Deinit comes before the return on success and failure alike, since TearDown expects no
        // heap blocks or open records to remain.
        update_executor_task_deinit(&task);
        return ok;
    }
    // `at` throws for a missing path, so a file that was not unpacked fails the test instead of
    // reading as empty.
    std::string file(const std::string& path) {
        const auto& bytes = storage.files.at(path);
        return {bytes.begin(), bytes.end()};
    }
    Storage storage;
    toolboxtest::LogCapture log;
};

TEST_F(Resources, FirstInstallUnpacksWithoutACleanUp) {
    ASSERT_TRUE(install({{"a/b/c.txt", "c"}, {"a/d.txt", "d"}, {"top.txt", "t"}, {"empty/", ""}}));
    EXPECT_EQ(file("/ext/a/b/c.txt"), "c");
    EXPECT_EQ(file("/ext/a/d.txt"), "d");
    EXPECT_EQ(file("/ext/top.txt"), "t");
    EXPECT_EQ(storage.dirs.count("/ext/empty"), 1u);
    // The unpacked manifest must list the folders too, because the next install removes what it
    // names.
    EXPECT_NE(file("/ext/Manifest").find("D:a/b\n"), std::string::npos);
    EXPECT_NE(log.text.find("[W][UpdExecTask] \x1b[0mNo existing manifest"), std::string::npos);
}

TEST_F(Resources, NextInstallRemovesWhatTheOldManifestListed) {
    ASSERT_TRUE(install({{"a/b/c.txt", "c"}, {"a/d.txt", "d"}, {"top.txt", "t"}, {"empty/", ""}}));
    storage.files.erase("/ext/a/d.txt"); // gone already: logged, the clean-up goes on
    // Drops the first install's log so that the searches below see only the second one.
    log.text.clear();
    ASSERT_TRUE(install({{"new/n.txt", "n"}}));
    EXPECT_EQ(file("/ext/new/n.txt"), "n");
    for (const char* gone : {"/ext/a/b/c.txt", "/ext/top.txt"}) {
        EXPECT_EQ(storage.files.count(gone), 0u) << gone;
    }
    for (const char* gone : {"/ext/a/b", "/ext/a", "/ext/empty"}) {
        EXPECT_EQ(storage.dirs.count(gone), 0u) << gone;
    }
    EXPECT_NE(log.text.find("/ext/a/d.txt remove failed, cause file/dir not exist"),
              std::string::npos)
        << log.text;
    const size_t inner = log.text.find("Removing folder /ext/a/b");
    // The line ending keeps this search from matching "/ext/a/b". The inner folder has to go
    // first, as its parent is not empty until then.
    const size_t outer = log.text.find("Removing folder /ext/a\r\n");
    ASSERT_NE(inner, std::string::npos) << log.text;
    EXPECT_LT(inner, outer);
    EXPECT_NE(log.text.find("Stage 9, progress 0"), std::string::npos);
    EXPECT_NE(log.text.find("Stage 10, progress 0"), std::string::npos);
    EXPECT_NE(log.text.find("Stage 11, progress 0"), std::string::npos);
}

TEST_F(Resources, AnArchiveThatIsNotTarFailsTheUnpack) {
    ASSERT_TRUE(install({{"x.txt", "x"}}));
    UpdateExecutorTask task{};
    update_executor_task_init(&task);
    ASSERT_TRUE(update_executor_task_parse_manifest(&task));
    // Swapped in after the manifest stage has passed, so it is the resources step that meets the
    // bad archive.
    storage.files["/ext/update/f7-1/resources.tar"] = std::vector<uint8_t>(1024, 'z');
    EXPECT_FALSE(update_task_update_resources(&task));
    // The failure belongs to the unpack, so it reads "SD unpack error".
    update_executor_task_set_progress(&task, UpdateExecutorTaskStageError, 0);
    // Moving to the error stage keeps the failed stage's number: 11 is the unpack, 0 its progress.
    EXPECT_STREQ(mavo_string_get_cstr(task.state.status), "SD unpack error\n#[11-0]");
    update_executor_task_deinit(&task);
}

} // namespace
