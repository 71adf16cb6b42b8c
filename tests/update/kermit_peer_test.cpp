// The Kermit sender against real receivers: C-Kermit and G-Kermit, each started with `-r` on
// the far side of a pseudo-terminal in raw mode; the file they store equals the one sent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include "toolbox/update_lib/kermit.h"
#include "update_fakes.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

// Handed to the sender as `context` and given back to both callbacks. `read_at` moves on with each
// read, so the next call continues where the last one stopped.
struct Link {
    int master = -1;
    Bytes file;
    size_t read_at = 0;
};

// At the end of `file` the difference is 0, so nothing is copied and 0 is returned; that is how
// the end of the file is told.
int32_t read_file(void* context, uint8_t* buffer, size_t size) {
    auto* link = static_cast<Link*>(context);
    const size_t n = std::min(size, link->file.size() - link->read_at);
    std::copy_n(link->file.begin() + long(link->read_at), n, buffer);
    link->read_at += n;
    return int32_t(n);
}

// A write to a pseudo-terminal may take fewer bytes than offered, so the loop goes on with the
// rest. On an error the count so far comes back, which is less than `length` and so reads as a
// failed send.
int32_t send(void* context, const uint8_t* buffer, size_t length) {
    auto* link = static_cast<Link*>(context);
    size_t done = 0;
    while (done < length) {
        const ssize_t n = write(link->master, buffer + done, length - done);
        if (n <= 0) {
            return int32_t(done);
        }
        done += size_t(n);
    }
    return int32_t(done);
}

// Starts `argv` in `dir` with the pseudo-terminal's far end as its terminal.
pid_t spawn(int master, const fs::path& dir, const std::vector<std::string>& argv) {
    const char* slave_name = ptsname(master);
    const pid_t pid = fork();
    if (pid == 0) {
        // A new session has no controlling terminal, so on Linux the open below makes the slave
        // the receiver's own.
        setsid();
        const int slave = open(slave_name, O_RDWR);
        termios t{};
        tcgetattr(slave, &t);
        // Without raw mode the terminal would echo packets back to the sender, turn the 0x0D that
        // ends a packet into 0x0A, and act on control characters in the data.
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
        // The receiver takes packets from standard input and answers on standard output, so both
        // become the line.
        dup2(slave, 0);
        dup2(slave, 1);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, 2);
        // The receiver stores into its working folder, and `send_to` looks for the file there.
        // `_exit` leaves without running the exit handlers copied from the test process.
        if (chdir(dir.c_str()) != 0) {
            _exit(127);
        }
        std::vector<char*> args;
        args.reserve(argv.size() + 1);
        for (const std::string& a : argv) {
            args.push_back(const_cast<char*>(a.c_str()));
        }
        args.push_back(nullptr);
        // Start-up files in the real home folder are not found this way and cannot change the
        // receiver's settings.
        setenv("HOME", dir.c_str(), 1);
        execvp(args[0], args.data());
        _exit(127);
    }
    return pid;
}

// Sends `data` to the receiver started by `argv`; returns the file it stored, empty when none.
Bytes send_to(const std::vector<std::string>& argv, const Bytes& data, std::string& log) {
    // The program name and process id keep parallel runs apart. Clearing the folder first means a
    // file left by an earlier run cannot pass for this one.
    const fs::path dir =
        fs::path(testing::TempDir()) / ("kermit-" + argv[0] + "-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    // `O_NOCTTY` keeps the line from becoming the test's own controlling terminal. `grantpt` and
    // `unlockpt` must both run before the child can open the far end.
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    grantpt(master);
    unlockpt(master);
    const pid_t pid = spawn(master, dir, argv);

    Link link{master, data};
    KermitIo io{read_file, send};
    Kermit* kermit = kermit_alloc(&io, &link);
    // Receivers need a moment to set up their line before the first packet.
    usleep(300 * 1000);
    bool ok = kermit_start(kermit, 5);
    int resends = 0;
    while (ok && kermit_is_active(kermit)) {
        pollfd p{master, POLLIN, 0};
        // Three silences of two seconds each lead to a restart and the fourth gives up. The count
        // is not cleared by an answer, so it covers the whole transfer.
        if (poll(&p, 1, 2000) <= 0) {
            // Nothing heard: start again, as the updater does after its time-out.
            if (++resends > 3) {
                log += "receiver silent\n";
                ok = false;
                break;
            }
            kermit_reset_state(kermit);
            ok = kermit_start(kermit, 5);
            continue;
        }
        uint8_t buffer[512];
        // A read hands over whatever has arrived, up to 512 bytes, so its edges need not be those
        // of a packet.
        const ssize_t n = read(master, buffer, sizeof buffer);
        if (n <= 0) {
            log += "line closed\n";
            ok = false;
            break;
        }
        ok = kermit_feed_serial_data(kermit, buffer, size_t(n));
    }
    kermit_free(kermit);
    int status = 0;
    // `waitpid` gives 0 while the receiver still runs, so it has up to 50 x 100 ms = 5 s to finish
    // its file and leave by itself.
    for (int i = 0; i < 50 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
        usleep(100 * 1000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    // Closed after the wait, since closing the master hangs up the slave and could end a receiver
    // that is still storing.
    close(master);
    if (!ok) {
        return {};
    }
    for (const auto& entry : fs::directory_iterator(dir)) {
        std::string name = entry.path().filename().string();
        // A receiver may store the name in lower case, so the comparison is made in upper case.
        for (char& c : name) {
            c = char(toupper(c));
        }
        if (name == "FIRMWA.RPS") {
            std::ifstream in(entry.path(), std::ios::binary);
            Bytes stored{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
            fs::remove_all(dir);
            return stored;
        }
    }
    log += "no file stored\n";
    return {};
}

// The fixed seed gives the same bytes in every run, so a failure can be repeated.
Bytes image(size_t size) {
    std::mt19937 random(11);
    Bytes data(size);
    for (auto& b : data) {
        b = uint8_t(random());
    }
    // Every byte value, prefixed ones included, in a row.
    for (size_t i = 0; i < 256 && i < size; ++i) {
        data[i] = uint8_t(i);
    }
    return data;
}

// `name` becomes the end of the test's name, so it must hold only letters, digits and underscores.
// `argv[0]` is looked up in PATH and also names the work folder.
struct Receiver {
    const char* name;
    std::vector<std::string> argv;
};

class KermitPeer : public ::testing::TestWithParam<Receiver> {};

TEST_P(KermitPeer, ReceivedFileEqualsTheImage) {
    toolboxtest::LogCapture capture;
    std::string log;
    const Bytes data = image(100 * 1024 + 17);
    const Bytes received = send_to(GetParam().argv, data, log);
    EXPECT_EQ(received.size(), data.size()) << log << capture.text;
    EXPECT_TRUE(received == data);
    // Equal bytes alone don't show how the transfer went; these two lines show that the lengths
    // were negotiated and that the sender saw the end.
    EXPECT_NE(capture.text.find("Established max len: "), std::string::npos) << capture.text;
    EXPECT_NE(capture.text.find("File transfer done"), std::string::npos) << capture.text;
}

// `-i` asks for a binary transfer; in text mode a receiver may convert line ends and the files
// would differ. `-Y` makes C-Kermit skip its initialization file.
INSTANTIATE_TEST_SUITE_P(Receivers, KermitPeer,
                         ::testing::Values(Receiver{"ckermit", {"kermit", "-Y", "-q", "-i", "-r"}},
                                           Receiver{"gkermit", {"gkermit", "-q", "-i", "-r"}}),
                         [](const auto& test) { return std::string(test.param.name); });

} // namespace
