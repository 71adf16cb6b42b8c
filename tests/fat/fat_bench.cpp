// Benchmarks of the FAT/exFAT library (not tests): sequential write and read of 1 MiB and 64 MiB
// files, 1000 small files in one folder and then opening the last one, mounting; and mtools doing
// the same on the same FAT32 image (in /dev/shm, a RAM disk), for the ratio.
//
//   build/tests/fat/fat_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include "fat_test_util.h"

using namespace fattest;
namespace fsys = std::filesystem;

namespace {

// Times the same work through the library and through mtools commands run as child processes, each
// benchmark printing its own line so the two can be divided. Library runs go through Volume, which
// attaches and mounts drive 0 for its lifetime, so two of them must not overlap. Mtools runs build
// a shell command and report its wall time by hand. Input files and the formatted image are made
// once, on first use, and their paths kept in function statics; benchmarks work on copies of the
// image. The working directory is deleted at the end of main, after the last use of those paths.
constexpr uint64_t kVolume = 256ull << 20;
constexpr UINT kChunk = 64 << 10; // application buffer of every read and write

// The directory is created on the first call and the path reused afterwards. Without /dev/shm it
// falls back to /tmp, where timings may include a real disk.
std::string ram_dir() {
    static std::string dir = [] {
        std::string base = fsys::exists("/dev/shm") ? "/dev/shm" : "/tmp";
        std::string d = base + "/morvik-fat-bench";
        fsys::create_directories(d);
        return d;
    }();
    return dir;
}

// A FAT32 image made by mkfs.fat, the same for both sides.
const std::string& pristine_fat32() {
    static std::string path = [] {
        std::string p = ram_dir() + "/pristine.img";
        // The old image is removed first because truncate would keep its contents; a new file of
        // 268435456 bytes reads as zeros before formatting.
        run("rm -f " + p + " && truncate -s " + std::to_string(kVolume) + " " + p +
            " && mkfs.fat -F 32 " + p);
        return p;
    }();
    return path;
}

// Returns the path of a file with the given size, generating it on first request. An empty map
// entry means not made yet. The reference stays valid when other sizes are added, since std::map
// does not move its elements.
const std::string& payload(size_t bytes) {
    static std::map<size_t, std::string> files;
    auto& p = files[bytes];
    if (p.empty()) {
        p = ram_dir() + "/payload-" + std::to_string(bytes);
        // The fixed seed gives the same bytes in each run.
        std::mt19937 rng(1);
        write_file(p, random_bytes(rng, bytes));
    }
    return p;
}

const std::string& small_files() {
    static std::string dir = [] {
        std::string d = ram_dir() + "/small";
        fsys::create_directories(d);
        for (int i = 0; i < 1000; ++i) {
            char name[64];
            // Zero padding makes name order equal to number order, so 0999 sorts last. The longest
            // path here, under /dev/shm, takes 52 bytes with its terminator, within the 64 of
            // name.
            std::snprintf(name, sizeof name, "%s/small file %04d.txt", d.c_str(), i);
            // The fill byte wraps at 256: file 999 holds 100 bytes of 231.
            write_file(name, std::vector<uint8_t>(100, uint8_t(i)));
        }
        return d;
    }();
    return dir;
}

// The library on a memory drive or on the image file.
struct Volume {
    std::vector<uint8_t> mem;
    FATFS fs{};
    Volume(BYTE fmt, bool on_file) {
        // FAT timestamp layout: years since 1980 from bit 25, month from bit 21, day from bit 16,
        // so this is 1 January 2026.
        fathost::set_fixed_time((46u << 25) | (1u << 21) | (1u << 16));
        // Partition 0 lets FatFs find the volume itself, which suits images without a partition
        // table; the destructor puts back partition 1.
        VolToPart[0] = {0, 0};
        if (on_file) {
            std::string img = ram_dir() + "/ours.img";
            // Each Volume starts from a fresh copy, so earlier writes do not carry over. fmt has
            // no effect on this branch.
            fsys::copy_file(pristine_fat32(), img, fsys::copy_options::overwrite_existing);
            fathost::attach_file(0, img, false, nullptr);
        } else {
            // Filling the buffer here also touches its memory before any timed write. The drive
            // gets a pointer to mem, so mem must not be resized while attached.
            mem.assign(kVolume, 0);
            fathost::attach_memory(0, &mem);
            // FM_SFD formats without a partition table, matching the mapping above; the zeros
            // choose the defaults.
            MKFS_PARM opt{BYTE(fmt | FM_SFD), 0, 0, 0, 0};
            BYTE work[4096];
            f_mkfs("0:", &opt, work, sizeof work);
        }
        // Option 1 mounts now instead of at the first file access, keeping that cost out of the
        // timed loops.
        f_mount(&fs, "0:", 1);
    }
    ~Volume() {
        // Unmount comes before detach, and both run before the members fs and mem are destroyed,
        // as FatFs and the drive hold pointers to them.
        f_mount(nullptr, "0:", 0);
        fathost::detach(0);
        VolToPart[0] = {0, 1};
    }
};

// Writes whole chunks only, so bytes should be a multiple of kChunk: 1 MiB takes 16 calls, while
// 100000 would be rounded up to 131072. chunk must hold at least kChunk bytes.
void write_file_lib(const char* path, uint64_t bytes, const std::vector<uint8_t>& chunk) {
    FIL f;
    // FA_CREATE_ALWAYS truncates an existing file, so from the second iteration on the timing
    // includes freeing the old clusters.
    f_open(&f, path, FA_WRITE | FA_CREATE_ALWAYS);
    for (uint64_t done = 0; done < bytes; done += kChunk) {
        UINT bw;
        f_write(&f, chunk.data(), kChunk, &bw);
    }
    f_close(&f);
}

// args: bytes, type (0 exFAT memory, 1 FAT32 memory, 2 FAT32 image file of mkfs.fat)
void BM_LibSequentialWrite(benchmark::State& st) {
    uint64_t bytes = uint64_t(st.range(0));
    int where = int(st.range(1));
    Volume v(where == 0 ? FM_EXFAT : FM_FAT32, where == 2);
    std::vector<uint8_t> chunk(kChunk, 0xA5);
    for (auto _ : st) {
        write_file_lib("0:/seq.bin", bytes, chunk);
    }
    st.SetBytesProcessed(int64_t(st.iterations() * bytes));
}

void BM_LibSequentialRead(benchmark::State& st) {
    uint64_t bytes = uint64_t(st.range(0));
    int where = int(st.range(1));
    Volume v(where == 0 ? FM_EXFAT : FM_FAT32, where == 2);
    std::vector<uint8_t> chunk(kChunk, 0xA5);
    write_file_lib("0:/seq.bin", bytes, chunk);
    for (auto _ : st) {
        FIL f;
        f_open(&f, "0:/seq.bin", FA_READ);
        // Starts nonzero only to enter the loop. At the end of the file f_read reports 0 bytes, so
        // 1 MiB takes 16 full reads and one empty one.
        UINT br = 1;
        while (br) {
            f_read(&f, chunk.data(), kChunk, &br);
        }
        f_close(&f);
    }
    st.SetBytesProcessed(int64_t(st.iterations() * bytes));
}

// 1000 files of 100 bytes in one folder, then the last one opened.
void BM_LibThousandFilesThenOpenLast(benchmark::State& st) {
    int where = int(st.range(0));
    std::vector<uint8_t> data(100, 1);
    for (auto _ : st) {
        // Formatting and teardown are kept off the clock. The inner scope makes the Volume
        // destructor run while timing is paused, and the last ResumeTiming leaves the timer
        // running as the next iteration expects.
        st.PauseTiming();
        {
            Volume v(where == 0 ? FM_EXFAT : FM_FAT32, where == 2);
            st.ResumeTiming();
            f_mkdir("0:/d");
            char name[64];
            for (int i = 0; i < 1000; ++i) {
                std::snprintf(name, sizeof name, "0:/d/small file %04d.txt", i);
                put(name, data);
            }
            FIL f;
            f_open(&f, "0:/d/small file 0999.txt", FA_READ);
            f_close(&f);
            st.PauseTiming();
        }
        st.ResumeTiming();
    }
}

// Only the open of the last of 1000 files (the directory scan).
void BM_LibOpenLastOfThousand(benchmark::State& st) {
    int where = int(st.range(0));
    Volume v(where == 0 ? FM_EXFAT : FM_FAT32, where == 2);
    f_mkdir("0:/d");
    char name[64];
    std::vector<uint8_t> data(100, 1);
    // Created in number order in a new folder, so the file opened below was the last one added.
    for (int i = 0; i < 1000; ++i) {
        std::snprintf(name, sizeof name, "0:/d/small file %04d.txt", i);
        put(name, data);
    }
    for (auto _ : st) {
        FIL f;
        f_open(&f, "0:/d/small file 0999.txt", FA_READ);
        f_close(&f);
    }
}

// Measures the wall time of the command, including the start of the shell that std::system uses. A
// nonzero status is printed, and the elapsed time is still returned.
double seconds_of(const std::string& cmd) {
    auto t0 = std::chrono::steady_clock::now();
    int rc = std::system(cmd.c_str());
    auto t1 = std::chrono::steady_clock::now();
    if (rc != 0) {
        std::fprintf(stderr, "failed: %s\n", cmd.c_str());
    }
    return std::chrono::duration<double>(t1 - t0).count();
}

std::string mt(const std::string& c) {
    return "MTOOLS_SKIP_CHECK=1 MTOOLSRC=/dev/null " + c + " >/dev/null 2>&1";
}

void BM_MtoolsSequentialWrite(benchmark::State& st) {
    uint64_t bytes = uint64_t(st.range(0));
    std::string img = ram_dir() + "/mt.img";
    fsys::copy_file(pristine_fat32(), img, fsys::copy_options::overwrite_existing);
    // Built before the loop so that generating the payload is not timed. With -o mcopy replaces
    // seq.bin without asking, which later iterations need.
    const std::string cmd = mt("mcopy -o -i " + img + " " + payload(bytes) + " ::/seq.bin");
    for (auto _ : st) {
        st.SetIterationTime(seconds_of(cmd));
    }
    st.SetBytesProcessed(int64_t(st.iterations() * bytes));
}

void BM_MtoolsSequentialRead(benchmark::State& st) {
    uint64_t bytes = uint64_t(st.range(0));
    std::string img = ram_dir() + "/mt.img";
    fsys::copy_file(pristine_fat32(), img, fsys::copy_options::overwrite_existing);
    std::system(mt("mcopy -o -i " + img + " " + payload(bytes) + " ::/seq.bin").c_str());
    const std::string cmd =
        mt("mcopy -o -n -i " + img + " ::/seq.bin " + ram_dir() + "/mt-out.bin");
    for (auto _ : st) {
        st.SetIterationTime(seconds_of(cmd));
    }
    st.SetBytesProcessed(int64_t(st.iterations() * bytes));
}

void BM_MtoolsThousandFilesThenOpenLast(benchmark::State& st) {
    std::string img = ram_dir() + "/mt.img";
    const std::string fill =
        mt("mmd -i " + img + " ::/d && mcopy -i " + img + " '" + small_files() + "'/* ::/d/");
    const std::string open_last = mt("mtype -i " + img + " '::/d/small file 0999.txt'");
    for (auto _ : st) {
        // A new image each time, because folder d would already exist otherwise. The copy is not
        // counted: only the seconds passed to SetIterationTime are.
        fsys::copy_file(pristine_fat32(), img, fsys::copy_options::overwrite_existing);
        st.SetIterationTime(seconds_of(fill) + seconds_of(open_last));
    }
}

void BM_MtoolsOpenLastOfThousand(benchmark::State& st) {
    std::string img = ram_dir() + "/mt.img";
    fsys::copy_file(pristine_fat32(), img, fsys::copy_options::overwrite_existing);
    std::system(
        mt("mmd -i " + img + " ::/d && mcopy -i " + img + " '" + small_files() + "'/* ::/d/")
            .c_str());
    for (auto _ : st) {
        // mtype also reads and prints the file's 100 bytes, whereas the library counterpart only
        // opens and closes it.
        st.SetIterationTime(seconds_of(mt("mtype -i " + img + " '::/d/small file 0999.txt'")));
    }
}

// Mounting a freshly formatted volume: exFAT reads and expands its up-case table there.
// args: type (0 exFAT memory, 1 FAT32 memory)
void BM_LibMount(benchmark::State& st) {
    Volume v(st.range(0) == 0 ? FM_EXFAT : FM_FAT32, false);
    for (auto _ : st) {
        // Unregistering first is part of the measured time. The loop ends with the volume mounted,
        // as the Volume destructor expects.
        f_mount(nullptr, "0:", 0);
        benchmark::DoNotOptimize(f_mount(&v.fs, "0:", 1));
    }
}

// A process that does nothing, as mtools pays it on every command.
void BM_ProcessStartCost(benchmark::State& st) {
    for (auto _ : st) {
        st.SetIterationTime(seconds_of("true"));
    }
}

} // namespace

// ArgsProduct runs every size with every volume type, six combinations.
BENCHMARK(BM_LibSequentialWrite)
    ->ArgsProduct({{1 << 20, 64 << 20}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LibSequentialRead)
    ->ArgsProduct({{1 << 20, 64 << 20}, {0, 1, 2}})
    ->Unit(benchmark::kMillisecond);
// UseManualTime makes the reported time the one given to SetIterationTime.
BENCHMARK(BM_MtoolsSequentialWrite)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MtoolsSequentialRead)
    ->Arg(1 << 20)
    ->Arg(64 << 20)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
// The fixed count bounds the untimed work, since each iteration prepares a whole 256 MiB volume.
BENCHMARK(BM_LibThousandFilesThenOpenLast)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_MtoolsThousandFilesThenOpenLast)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5);
BENCHMARK(BM_LibOpenLastOfThousand)->Arg(0)->Arg(1)->Arg(2)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_MtoolsOpenLastOfThousand)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(50);
BENCHMARK(BM_LibMount)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ProcessStartCost)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing, so the exit status stays 0.
    fsys::remove_all(ram_dir(), ec); // the images and payloads in /dev/shm
    return 0;
}
