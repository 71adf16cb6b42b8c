// The storage service on the board, one boot of the test image per case, on card images made
// by morvik-card: its answers as the client threads report them, and its start-up lines.
#include <gtest/gtest.h>

#include <fstream>

#include "device_log.h"
#include "storage_test_util.h"

namespace {

using storage_test::boot;
using storage_test::create_card;
using Lines = std::vector<std::string>;

// Each caller gets a new directory with its own formatted card image, so files written in one case
// cannot show up in the next.
std::filesystem::path card_dir(const std::string& size = "300M") {
    auto dir = morvik::testing::fresh_board_dir();
    create_card(dir / sim::parts::kCardImageFile, size);
    return dir;
}

// A missing file is the answer of a mounted volume; with no card the same two requests give
// "filesystem not ready", as the next case shows. The last report compares the storage pointer
// held by the descriptor layer with the opened record.
TEST(StorageStartUp, MountsBothPartitionsOfACardAndCreatesTheDescriptorStateLast) {
    const auto b = boot(StorageScenario::StartUp, card_dir());
    EXPECT_EQ(b.storage_lines, Lines{}) << b.run.serial;
    EXPECT_EQ(b.reports,
              (Lines{"stat /ext: file/dir not exist", "stat /bkp: file/dir not exist",
                     "status /ext OK /bkp OK", "posix 1 descriptors 0", "scenario 0 done"}))
        << b.run.serial;
}

TEST(StorageStartUp, WithoutACardLogsTheBringUpFailureAndAnswersNotReady) {
    // The directory holds no image and the card type is None, so the bring-up itself fails, before
    // any mount.
    const auto b = boot(StorageScenario::StartUp, morvik::testing::fresh_board_dir(),
                        sim::parts::SdCardType::None);
    // This has to be an ASSERT, because the next line indexes the first entry and must not run on
    // an empty list.
    ASSERT_EQ(b.storage_lines.size(), 1u) << b.run.serial;
    // Searching backwards from position 0 can only match at the start, so this tests a prefix and
    // leaves the rest of the line free.
    EXPECT_EQ(b.storage_lines[0].rfind("E Storage bsp init failed: 1", 0), 0u) << b.run.serial;
    EXPECT_EQ(b.reports[0], "stat /ext: filesystem not ready");
    EXPECT_EQ(b.reports[1], "stat /bkp: filesystem not ready");
    EXPECT_EQ(b.reports[3], "posix 1 descriptors 0");
}

TEST(StorageStartUp, AnUnformattedCardFailsTheBackupMount) {
    auto dir = morvik::testing::fresh_board_dir();
    { std::ofstream create(dir / sim::parts::kCardImageFile, std::ios::binary); }
    // The block above closes the new empty file first. Growing it then gives 300 MiB of zeros, so
    // the card is present but carries neither a partition table nor a volume.
    std::filesystem::resize_file(dir / sim::parts::kCardImageFile, 300ull << 20);
    const auto b = boot(StorageScenario::StartUp, dir);
    // Exactly one line is expected although neither volume mounts; the state of /ext shows only in
    // the status report.
    EXPECT_EQ(b.storage_lines, Lines{"E Backup mount failed: not ready"}) << b.run.serial;
    EXPECT_EQ(b.reports[2], "status /ext filesystem not ready /bkp filesystem not ready");
}

// The size check takes the backup volume's cluster heap: 513 MiB is refused, 512 MiB passes.
TEST(StorageStartUp, ABackupVolumeOf513MiBIsRefusedAnd512MiBAccepted) {
    struct Case {
        // Counted in 512-byte sectors, so MiB << 11 converts: 513 << 11 is 1050624, and the extra
        // 4096 sectors add 2 MiB for what the volume keeps outside its cluster heap.
        uint64_t first_sectors;
        bool refused;
    };
    // Partitions just large enough for a heap of at least 513 MiB, and of 512 MiB exactly.
    for (const Case c : {Case{(513ull << 11) + 4096, true}, Case{512ull << 11, false}}) {
        const auto dir = morvik::testing::fresh_board_dir();
        const auto image = dir / sim::parts::kCardImageFile;
        storage_test::create_card_with(image, 2ull << 30, c.first_sectors);
        const uint64_t heap = storage_test::first_volume_bytes(image);
        // Checks the card before the service is judged on it: if formatting laid the volume out
        // differently and the heap fell on the wrong side of 513 MiB, the test stops here.
        ASSERT_EQ(heap >= (513ull << 20), c.refused) << heap;
        const auto b = boot(StorageScenario::StartUp, dir);
        if (c.refused) {
            // The size in the message comes from the measured heap, rounded down to whole MiB,
            // since the exact heap depends on how the volume was formatted.
            EXPECT_EQ(b.storage_lines,
                      Lines{"E Backup partition is too big, probably old partition table, size: " +
                            std::to_string(heap >> 20) + "MiB"})
                << b.run.serial;
            // Refusing the backup volume leaves /ext unmounted as well, so both answer not ready.
            EXPECT_EQ(b.reports[2], "status /ext filesystem not ready /bkp filesystem not ready");
        } else {
            EXPECT_EQ(b.storage_lines, Lines{}) << b.run.serial;
            EXPECT_EQ(b.reports[2], "status /ext OK /bkp OK");
        }
    }
}

TEST(StorageFiles, FileDirectoryAndPathOperationsOnBothStorages) {
    const auto dir = card_dir();
    const auto factory = dir / "factory.txt";
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before the card tool reads it.
    std::ofstream(factory) << "serial 0042";
    std::string out;
    // The file is put on the backup partition from the host, because the service refuses writes to
    // /bkp; the scenario later reads the same text back.
    ASSERT_EQ(storage_test::run(storage_test::card_tool() + " put " + factory.string() + " " +
                                    (dir / sim::parts::kCardImageFile).string() +
                                    ":/bkp/factory.txt",
                                &out),
              0)
        << out;
    const auto b = boot(StorageScenario::Files, dir);
    // The full list is compared, so an extra, missing or reordered report fails too. The lines
    // follow the order of the scenario's three parts: reading and writing, paths, then the backup
    // storage.
    EXPECT_EQ(b.reports,
              (Lines{
                  "open missing 0 file/dir not exist internal 4",
                  "write 1 1000 size 1000 tell 1000 eof 1",
                  "seek 1 tell 110 read 4 match 1",
                  "truncate 1 size 500 eof 1",
                  "close 1 closed 1",
                  "close again 0 invalid parameter",
                  "read closed 0 invalid parameter",
                  "seek past end of read-only 1 tell 500",
                  "stat root invalid name/path",
                  "stat extra invalid name/path",
                  "stat ex invalid name/path",
                  "mkdir OK again file/dir already exist",
                  "exists dir 0 file 1",
                  "stat file size 500 dir 0",
                  "next log2",
                  "next short log",
                  "next free other",
                  "mkpath 1 exists OK",
                  "remove nonempty access denied",
                  "remove OK",
                  "entry log.txt size 1",
                  "entry log1.tx size 1",
                  "dir 1 entries 2 end file/dir not exist name ''",
                  "rewind 1 cut 'log'",
                  "dir close 1",
                  "fs_info OK read_only 0 total>free 1",
                  "timestamp OK",
                  "equivalent 1 0 subdir 1 0",
                  "sd info OK fs 4 sector 512 label '' kb 1",
                  "bkp write open 0 access denied",
                  std::string("bkp mkdir access denied remove access denied format access denied "
                              "unmount access denied"),
                  "bkp read 1 'serial 0042'",
                  "partitions /ext invalid name/path / access denied",
                  "desc unknown error|file is already open",
                  "scenario 1 done",
              }))
        << b.run.serial;
}

TEST(StorageFiles, DataAndAssetsResolvePerApplication) {
    const auto b = boot(StorageScenario::Aliases, card_dir());
    // The client without an application id gets the directory "system". The ending "systemfile"
    // comes from "/datafile": the alias is replaced as a bare prefix and no separator is added.
    EXPECT_EQ(b.reports,
              (Lines{
                  "update_executor: open 1 assets /ext/apps_assets/update_executor/x data "
                  "/ext/apps_data/update_executorfile",
                  "system: open 1 assets /ext/apps_assets/system/x data /ext/apps_data/systemfile",
                  "real OK OK",
                  "scenario 2 done",
              }))
        << b.run.serial;
}

// Threads of three priorities on one path: the writer holds it, a non-blocking open is refused
// at once, a blocking one waits for the close; readers share; directory opens wait.
TEST(StorageOpenRules, OneWriterSharedReadersAndWaitingOpens) {
    const auto b = boot(StorageScenario::OpenRules, card_dir());
    // The order is fixed by the hold times and priorities in the scenario. "hasty close" appears
    // although its open was refused, because the client prints that line whatever the open
    // answered.
    EXPECT_EQ(b.reports, (Lines{
                             "writer open 1 OK",
                             "hasty open 0 file is already open",
                             "hasty close",
                             "remove while open file is already open",
                             "writer close",
                             "patient open 1 OK",
                             "patient close",
                             "reader1 open 1 OK",
                             "reader2 open 1 OK",
                             "reader2 close",
                             "reader1 close",
                             "late writer open 1 OK",
                             "late writer close",
                             "dir1 open 1 OK",
                             "dir1 close",
                             "dir2 open 1 OK",
                             "dir2 close",
                             "scenario 3 done",
                         }))
        << b.run.serial;
}

TEST(StoragePieces, TransfersAreSplitAt65535BytesAndStopOnAShortPiece) {
    const auto b = boot(StorageScenario::Pieces, card_dir());
    // The numbers after the arrow are the counts asked for in each request. 200000 is 3 * 65535 +
    // 3395. With only 100000 available the second request still asks for 65535, gets 34465, and no
    // third one follows. A length of 0 sends no request at all.
    EXPECT_EQ(b.reports, (Lines{
                             "read 200000 of 300000 200000 -> 65535 65535 65535 3395",
                             "read 70000 of 100000 70000 -> 65535 4465",
                             "read 200000 of 100000 100000 -> 65535 65535",
                             "read 0 0 ->",
                             "write 131070 131070 -> 65535 65535",
                             "card wrote 100000 read 100000 match 1",
                             "scenario 4 done",
                         }))
        << b.run.serial;
}

TEST(StorageApi, TraceLinesPrintHandlesRelativeToSram) {
    // Both clients of this scenario open "/data/cfg.json", so the path as the client gave it
    // should be traced twice.
    const auto b = boot(StorageScenario::Aliases, card_dir());
    size_t opens = 0;
    for (const auto& entry : morvik::testing::parse_log(b.run.serial)) {
        if (entry.tag == "StorageApi" &&
            entry.message.find(" open (/data/cfg.json)") != std::string::npos) {
            EXPECT_EQ(entry.level, 'T');
            // Only the beginning of the handle is compared, as its value depends on where the File
            // object was allocated.
            EXPECT_EQ(entry.message.rfind("File 0x", 0), 0u) << entry.message;
            ++opens;
        }
    }
    // Without this count the test would also pass if no line matched and the checks in the loop
    // never ran.
    EXPECT_EQ(opens, 2u) << b.run.serial;
}

} // namespace
