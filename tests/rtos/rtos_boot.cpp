#include "rtos_boot.h"

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <vector>

#include "nvm_fixture.h"

extern char** environ;

namespace rtos_testing {

namespace {

// What the image reported (QEMU writes semihosting output to stderr) and how QEMU ended.
struct QemuRun {
    std::string output;
    int status = -1;
};

QemuRun run_program(const std::vector<std::string>& arguments) {
    QemuRun run;
    int pipe_ends[2];
    if (pipe(pipe_ends) != 0) {
        return run;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], STDERR_FILENO);
    posix_spawn_file_actions_addclose(&actions, pipe_ends[0]);
    std::vector<char*> argv;
    argv.reserve(arguments.size() + 1);
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    pid_t child = 0;
    const int error = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_ends[1]);
    if (error == 0) {
        char buffer[4096];
        ssize_t got = 0;
        while ((got = read(pipe_ends[0], buffer, sizeof buffer)) > 0) {
            run.output.append(buffer, size_t(got));
        }
        int status = 0;
        waitpid(child, &status, 0);
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    close(pipe_ends[0]);
    return run;
}

// The image ends the emulation with status 0 where on the board it resets; anything else
// (a fault loop cut off by the time limit, QEMU failing to start) is a board error.
morvik::testing::BootRun boot_on_qemu(const std::string& image_dir, const std::string& image,
                                      const std::string& scenario, double time_limit_s) {
    const std::string elf = image_dir + "/" + image + ".elf";
    // Instruction counting makes the run deterministic; a guest at rest costs no wall time.
    // The limit is wall time, generous against the device time asked for.
    const QemuRun run = run_program(
        {"timeout", std::to_string(int(time_limit_s * 6) + 10), "qemu-system-arm", "-M",
         "mps2-an505", "-display", "none", "-monitor", "none", "-serial", "none", "-icount",
         "shift=" + std::to_string(kQemuIcountShift) + ",sleep=off", "-kernel", elf,
         "-semihosting-config", "enable=on,target=native,arg=" + scenario});
    morvik::testing::BootRun boot;
    boot.semihost = run.output;
    boot.outcome.boots = 1;
    boot.outcome.last.end = run.status == 0 ? sim::BootEnd::Reset : sim::BootEnd::BoardError;
    boot.outcome.last.detail = "qemu-system-arm exit status " + std::to_string(run.status);
    return boot;
}

const char* qemu_image_dir() {
    return std::getenv("MORVIK_QEMU_IMAGE_DIR");
}

} // namespace

bool on_qemu() {
    return qemu_image_dir() != nullptr;
}

morvik::testing::BootRun boot_scenario(const std::string& image, const std::string& scenario,
                                       double time_limit_s) {
    if (const char* image_dir = qemu_image_dir()) {
        return boot_on_qemu(image_dir, image, scenario, time_limit_s);
    }
    morvik::testing::BootSetup setup;
    setup.board_dir = morvik::testing::fresh_board_dir();
    setup.time_limit_s = time_limit_s;
    // The image reads the scenario's name from backup SRAM.
    std::vector<uint8_t> name(scenario.begin(), scenario.end());
    name.push_back(0);
    morvik::testing::write_nvm(setup.board_dir, {}, name);
    return morvik::testing::boot(image, setup);
}

void expect_order(const std::string& image, const OrderCase& expected) {
    const auto boot = boot_scenario(image, expected.scenario);
    EXPECT_EQ(boot.line_after("order: "), expected.order) << boot.semihost;
    EXPECT_EQ(boot.end(), sim::BootEnd::Reset) << boot.outcome.last.detail;
}

} // namespace rtos_testing
