// The pointer file, the manifest and its loading, and the JSON configuration accessor.
#include <gtest/gtest.h>

#include <zlib.h>

#include "toolbox/update_lib/json_config.h"
#include "toolbox/update_lib/update_config.h"
#include "update_fakes.h"

using updatetest::board;

namespace {

std::vector<uint8_t> bytes_of(const std::string& text) {
    return {text.begin(), text.end()};
}
std::string text_of(const std::vector<uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// Puts a storage held in memory behind `board` for each test. Folders have to be listed in `dirs`
// before files in them can be opened for writing.
class UpdateFiles : public ::testing::Test {
  protected:
    void SetUp() override {
        board.storage = &storage;
        board.hw_target = 7;
        storage.dirs.insert("/ext/update");
        storage.dirs.insert("/ext/update/f7-1");
    }
    void TearDown() override {
        board.storage = nullptr;
        // Neither check frees anything: a test that loaded a config must call `TearDownConfig`
        // itself, or its blocks are still counted here.
        EXPECT_EQ(board.open_records, 0);
        EXPECT_EQ(toolboxtest::fakes.heap_blocks, 0);
    }
    // A package in /ext/update/f7-1 whose stage file holds `stage`.
    std::string package(const std::string& extra = "", const std::string& stage = "stage data",
                        uint32_t crc_flip = 0) {
        // Only the stage file is stored here; the manifest comes back as text for `load` to store.
        // `extra` goes in before the closing brace, so it must begin with a comma. `crc_flip` is
        // XORed into the right CRC: 0 leaves it correct and 1 turns its lowest bit.
        storage.files["/ext/update/f7-1/updater.bin"] = bytes_of(stage);
        const uint32_t crc =
            uint32_t(crc32(0, reinterpret_cast<const Bytef*>(stage.data()), uInt(stage.size())));
        return "{\"version\": 1, \"target\": 7, \"updater_stage\": \"updater.bin\", "
               "\"updater_stage_crc32\": " +
               std::to_string(crc ^ crc_flip) + extra + "}";
    }
    // The manifest is always stored under the same name, while `path` is only what gets opened, so
    // a test can ask for a different one. Each call allocates a new config without freeing the
    // last, so `TearDownConfig` belongs between two loads.
    UpdateConfigValidation load(const std::string& manifest,
                                const std::string& path = "/ext/update/f7-1/update.json") {
        storage.files["/ext/update/f7-1/update.json"] = bytes_of(manifest);
        config = update_config_alloc();
        return update_config_load(config, path.c_str());
    }
    // Needs a config from `load`. The text is copied, so it stays usable after the config is
    // freed.
    std::string path(UpdateManifestPath which) {
        return mavo_string_get_cstr(
            updater_manifest_get_path(update_config_get_manifest(config), which));
    }
    // Clearing the pointer lets this be called again, or with nothing loaded, without freeing
    // twice.
    void TearDownConfig() {
        if (config != nullptr) {
            update_config_free(config);
            config = nullptr;
        }
    }
    Storage storage;
    UpdateConfig* config = nullptr;
    toolboxtest::LogCapture log;
};

class PointerFile : public UpdateFiles {
  protected:
    // `out` is filled on failure as well, so a test can see what a failed read leaves in the
    // string.
    bool read(const std::string& content, std::string& out) {
        storage.files[UPDATE_POINTER_FILE_PATH] = bytes_of(content);
        MavoString* s = mavo_string_alloc();
        const bool ok = update_config_read_pointer_file(&storage, s);
        out = mavo_string_get_cstr(s);
        mavo_string_free(s);
        return ok;
    }
};

// The newline is kept, not trimmed. A pointer file ending in one therefore names a manifest that
// cannot be opened, as the first case of `LoadFailuresAndTheirTexts` shows.
TEST_F(PointerFile, HoldsThePathAsItIs) {
    std::string out;
    ASSERT_TRUE(read("/ext/update/f7-1/update.json", out));
    EXPECT_EQ(out, "/ext/update/f7-1/update.json");
    ASSERT_TRUE(read("/ext/update/f7-1/update.json\n", out));
    EXPECT_EQ(out, "/ext/update/f7-1/update.json\n");
    EXPECT_NE(log.text.find("Update path read: '/ext/update/f7-1/update.json\n'"),
              std::string::npos);
}

// 305 bytes are stored, of which "/ext/" and 250 letters fit into 255. The cut is not reported:
// the call still succeeds.
TEST_F(PointerFile, IsCutAt255Bytes) {
    std::string out;
    ASSERT_TRUE(read("/ext/" + std::string(300, 'a'), out));
    EXPECT_EQ(out, "/ext/" + std::string(250, 'a'));
}

// An empty file opens and reads without a storage error, so it is the count of 0 bytes that makes
// it fail.
TEST_F(PointerFile, EmptyOrMissingFails) {
    std::string out = "old";
    EXPECT_FALSE(read("", out));
    EXPECT_EQ(out, "");
    EXPECT_NE(log.text.find("[E][Updater] \x1b[0mPtr read failed: OK, Bytes: 0"), std::string::npos)
        << log.text;
    storage.files.erase(UPDATE_POINTER_FILE_PATH);
    // `read` would write the file again, so the missing one is read directly.
    MavoString* s = mavo_string_alloc();
    EXPECT_FALSE(update_config_read_pointer_file(&storage, s));
    mavo_string_free(s);
    EXPECT_NE(log.text.find("Ptr open failed: /ext/.sys_update.txt, Err: file/dir not exist"),
              std::string::npos)
        << log.text;
}

// Names in the manifest are relative to its folder, and the slash in front of "/firmware.dfu"
// neither makes it absolute nor doubles. A file not named keeps an empty path, while an index
// outside the known ones gives null.
TEST_F(UpdateFiles, GoodPackageLoadsWithPathsResolved) {
    EXPECT_EQ(load(package(", \"updater_dfu\": \"/firmware.dfu\", \"updater_resources\": "
                           "\"resources.tar\", \"update_name\": \"x\"")),
              UpdateConfigValidationOK);
    EXPECT_EQ(path(UpdateManifestPathDfu), "/ext/update/f7-1/firmware.dfu");
    EXPECT_EQ(path(UpdateManifestPathResources), "/ext/update/f7-1/resources.tar");
    EXPECT_EQ(path(UpdateManifestPathStage), "/ext/update/f7-1/updater.bin");
    EXPECT_EQ(path(UpdateManifestPath917), "");
    EXPECT_EQ(updater_manifest_get_path(update_config_get_manifest(config), UpdateManifestPath(5)),
              nullptr);
    EXPECT_NE(log.text.find("Updater stage from manifest: /ext/update/f7-1/updater.bin"),
              std::string::npos);
    TearDownConfig();
}

// The cases follow the order of the loader's checks: readable manifest, version, target, stage,
// CRC. The one for another target has no stage either, which shows that the target is judged
// first.
TEST_F(UpdateFiles, LoadFailuresAndTheirTexts) {
    struct Case {
        const char* what;
        std::string manifest;
        std::string path;
        UpdateConfigValidation result;
        // Part of the log text that must appear, so the end of a line may vary, as with the CRC
        // values.
        const char* line;
    };
    const std::string at = "/ext/update/f7-1/update.json";
    // Each `package` call stores its stage file while this table is built, before any load. They
    // share one name, so they must all hold the same stage data.
    const Case cases[] = {
        {"newline in the path", package(), at + "\n", UpdateConfigValidationManifestPathInvalid,
         "Failed to open manifest '/ext/update/f7-1/update.json\n'"},
        {"empty manifest", "", at, UpdateConfigValidationManifestInvalid,
         "Failed to read manifest '/ext/update/f7-1/update.json'"},
        {"too large", package(", \"pad\": \"" + std::string(10240, ' ') + "\""), at,
         UpdateConfigValidationManifestInvalid, "Failed to read manifest"},
        {"not JSON", "{\"version\": 1,", at, UpdateConfigValidationManifestInvalid,
         "Failed to read manifest"},
        {"no version", "{\"target\": 7}", at, UpdateConfigValidationOutdatedManifestVersion,
         "Manifest version mismatch: expected 1, got 0"},
        {"version 2", "{\"version\": 2, \"target\": 7}", at,
         UpdateConfigValidationOutdatedManifestVersion,
         "Manifest version mismatch: expected 1, got 2"},
        {"other target", "{\"version\": 1, \"target\": 9}", at,
         UpdateConfigValidationTargetMismatch, "Target mismatch: manifest for '9', device is '7'"},
        {"no stage", "{\"version\": 1, \"target\": 7}", at, UpdateConfigValidationStageMissing,
         "Stage path is empty in manifest"},
        {"stage absent", "{\"version\": 1, \"target\": 7, \"updater_stage\": \"nope.bin\"}", at,
         UpdateConfigValidationStageMissing, "Failed to open stage file /ext/update/f7-1/nope.bin"},
        {"stage CRC one bit off", package("", "stage data", 1), at,
         UpdateConfigValidationStageIntegrityError,
         "Stage /ext/update/f7-1/updater.bin CRC "
         "mismatch: expected "},
    };
    for (const Case& c : cases) {
        // Cleared so that a line logged by an earlier case cannot satisfy this one.
        log.text.clear();
        EXPECT_EQ(load(c.manifest, c.path), c.result) << c.what;
        EXPECT_NE(log.text.find(c.line), std::string::npos) << c.what << "\n" << log.text;
        TearDownConfig();
    }
}

TEST_F(UpdateFiles, ManifestAtTheSizeLimitLoads) {
    std::string m = package();
    // First an empty "pad" value goes in before the closing brace. Two characters from the end is
    // then the place between its quotes, and the spaces put there bring the text to exactly 10240
    // bytes and leave it valid JSON.
    m.insert(m.size() - 1, ", \"pad\": \"\"");
    m.insert(m.size() - 2, std::string(10240 - m.size(), ' '));
    ASSERT_EQ(m.size(), 10240u);
    EXPECT_EQ(load(m), UpdateConfigValidationOK);
    TearDownConfig();
}

// Values of the wrong type, like the number 5 for a path or "x" for the flags, don't fail the
// parse; they read as if absent. The CRC is the largest 32-bit value and must arrive without being
// cut or made negative.
TEST_F(UpdateFiles, KeysIgnoreLetterCaseAndMistypedValuesAreEmpty) {
    UpdateManifest* m = updater_manifest_alloc();
    const std::string json = "{\"Version\": 1, \"TARGET\": 263, \"updater_dfu\": 5, "
                             "\"updater_stage_crc32\": 4294967295, \"security_flags\": \"x\"}";
    ASSERT_TRUE(updater_manifest_init_from_memory(m, json.data(), json.size()));
    EXPECT_EQ(updater_manifest_get_version(m), 1u);
    EXPECT_EQ(updater_manifest_get_target(m), 7); // the low 8 bits of 263
    EXPECT_EQ(updater_manifest_get_updater_stage_crc32(m), 0xFFFFFFFFu);
    EXPECT_EQ(m->security_flags, 0u);
    EXPECT_TRUE(mavo_string_empty(updater_manifest_get_path(m, UpdateManifestPathDfu)));
    // An empty path stays empty. With a prefix it would look like a file that the manifest names.
    updater_manifest_prefix_paths(m, "/ext/a");
    EXPECT_TRUE(mavo_string_empty(updater_manifest_get_path(m, UpdateManifestPathDfu)));
    updater_manifest_free(m);
    updater_manifest_free(nullptr);
}

class JsonConfigFile : public UpdateFiles {
  protected:
    // Lies directly in /ext/update, which `SetUp` lists, so the file can be created.
    const char* at = "/ext/update/session.json";
};

// Missing means here that there was nothing to read, not that the call failed. The read hands out
// the default and also puts it into the configuration, and freeing that writes the file.
TEST_F(JsonConfigFile, AbsentFileIsCreatedAndWrittenWithTheDefault) {
    JsonConfig* c = json_config_alloc();
    EXPECT_EQ(json_config_open(c, at), JsonConfigStatusMissing);
    ASSERT_EQ(storage.files.count(at), 1u);
    bool value = false;
    const bool yes = true;
    EXPECT_EQ(json_config_read_bool(c, "a", &value, &yes), JsonConfigStatusMissing);
    EXPECT_TRUE(value);
    EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
    EXPECT_EQ(text_of(storage.files[at]), "{\n\t\"a\":\ttrue\n}");
}

TEST_F(JsonConfigFile, StoredBooleansAreReadAndUntouchedFilesStay) {
    storage.files[at] = bytes_of("{\"a\": false, \"b\": true}");
    JsonConfig* c = json_config_alloc();
    ASSERT_EQ(json_config_open(c, at), JsonConfigStatusOk);
    bool a = true;
    bool b = false;
    const bool yes = true;
    EXPECT_EQ(json_config_read_bool(c, "a", &a, &yes), JsonConfigStatusOk);
    // Asked for as "B" and found as "b": letter case doesn't matter in these keys either.
    EXPECT_EQ(json_config_read_bool(c, "B", &b, nullptr), JsonConfigStatusOk);
    EXPECT_FALSE(a);
    EXPECT_TRUE(b);
    bool untouched = true;
    // Without a default the variable keeps its value and nothing is added to the configuration.
    EXPECT_EQ(json_config_read_bool(c, "c", &untouched, nullptr), JsonConfigStatusMissing);
    EXPECT_TRUE(untouched);
    EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
    // Saving would have laid the text out with tabs and line breaks, so the old spacing shows that
    // nothing was written.
    EXPECT_EQ(text_of(storage.files[at]), "{\"a\": false, \"b\": true}");
}

// The text "true" is not a boolean, so it counts as missing. `a` starts as true to show that the
// default of false reached it as well as the file.
TEST_F(JsonConfigFile, StringTrueIsReplacedByTheDefault) {
    storage.files[at] = bytes_of("{\"a\": \"true\"}");
    JsonConfig* c = json_config_alloc();
    ASSERT_EQ(json_config_open(c, at), JsonConfigStatusOk);
    bool a = true;
    const bool no = false;
    EXPECT_EQ(json_config_read_bool(c, "a", &a, &no), JsonConfigStatusMissing);
    EXPECT_FALSE(a);
    EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
    EXPECT_EQ(text_of(storage.files[at]), "{\n\t\"a\":\tfalse\n}");
}

// Text that doesn't parse counts as an empty configuration, not as an error, so values can still
// be written to it.
TEST_F(JsonConfigFile, BrokenTextStartsEmptyAndAFailedWriteIsAnError) {
    storage.files[at] = bytes_of("{broken");
    JsonConfig* c = json_config_alloc();
    EXPECT_EQ(json_config_open(c, at), JsonConfigStatusMissing);
    EXPECT_EQ(json_config_write_bool(c, "x", true), JsonConfigStatusOk);
    // Set only after the open and the change, so that the save made by `json_config_free` is what
    // runs short and has to report it.
    storage.write_budget = 3;
    EXPECT_EQ(json_config_free(c), JsonConfigStatusError);
}

// The folder is not in `dirs`, so the file can be neither opened nor created. Freeing then has
// nothing to save and reports no error.
TEST_F(JsonConfigFile, OpenFailureIsAnError) {
    JsonConfig* c = json_config_alloc();
    EXPECT_EQ(json_config_open(c, "/ext/nofolder/s.json"), JsonConfigStatusError);
    EXPECT_EQ(json_config_free(c), JsonConfigStatusOk);
}

} // namespace
