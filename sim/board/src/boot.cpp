#include "sim/boot.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <sstream>

#include "boot_channel.h"
#include "sim/parts/sd_card.h"
#include "sim/update_end.h"

namespace sim {

namespace {
int g_channel_fd = -1;

// Exit codes of a boot process; the record on the pipe says more.
constexpr int kBootProcessDone = 0;
} // namespace

void boot_channel::set_fd(int fd) {
    g_channel_fd = fd;
}

void boot_channel::finish(BootEnd end, const std::string& detail, double device_seconds) {
    fflush(nullptr);
    if (g_channel_fd >= 0) {
        char head[64];
        const int length = snprintf(head, sizeof head, "%d %.9f\n", int(end), device_seconds);
        std::string record(head, size_t(length));
        record += detail;
        size_t done = 0;
        while (done < record.size()) {
            const ssize_t n = write(g_channel_fd, record.data() + done, record.size() - done);
            if (n <= 0) {
                break;
            }
            done += size_t(n);
        }
    }
    _exit(kBootProcessDone);
}

BootOutcome run_boot(const BoardOptions& options) {
    int channel[2];
    if (pipe(channel) != 0) {
        return {BootEnd::BoardError, std::string("cannot create a pipe: ") + strerror(errno), 0};
    }
    fflush(nullptr);
    const pid_t child = fork();
    if (child < 0) {
        close(channel[0]);
        close(channel[1]);
        return {BootEnd::BoardError, std::string("cannot start a boot: ") + strerror(errno), 0};
    }
    if (child == 0) {
        close(channel[0]);
        boot_channel::set_fd(channel[1]);
        try {
            Board board(options);
            board.boot();
        } catch (const BoardFolder::Refused& refused) {
            boot_channel::finish(BootEnd::Refused, refused.what(), 0);
        } catch (const std::exception& error) {
            boot_channel::finish(BootEnd::BoardError, error.what(), 0);
        }
        boot_channel::finish(BootEnd::BoardError, "the boot ended without an outcome", 0);
    }
    close(channel[1]);
    std::string record;
    char buffer[512];
    for (;;) {
        const ssize_t n = read(channel[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        record.append(buffer, size_t(n));
    }
    close(channel[0]);
    int status = 0;
    while (waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    BootOutcome outcome;
    const size_t newline = record.find('\n');
    if (newline == std::string::npos) {
        outcome.end = BootEnd::BoardError;
        if (WIFSIGNALED(status)) {
            outcome.detail = std::string("the boot process died: ") + strsignal(WTERMSIG(status));
        } else {
            outcome.detail = "the boot process ended without an outcome (exit status " +
                             std::to_string(WEXITSTATUS(status)) + ")";
        }
        return outcome;
    }
    std::istringstream head(record.substr(0, newline));
    int end = 0;
    head >> end >> outcome.device_seconds;
    outcome.end = BootEnd(end);
    outcome.detail = record.substr(newline + 1);
    return outcome;
}

std::filesystem::path card_image(const BoardOptions& board) {
    const auto& chosen = board.values.of<parts::SdCardOptions>().image;
    return chosen.empty() ? board.board_dir / parts::kCardImageFile : chosen;
}

RunOutcome run(const RunOptions& options) {
    RunOutcome outcome;
    BoardOptions board = options.board;
    const std::filesystem::path card = card_image(board);
    bool update_staged = false;
    for (;;) {
        board.elapsed_before_s = outcome.device_seconds;
        board.boot_number = outcome.boots + 1;
        update_staged = update_staged || card_holds_update_session(card);
        outcome.last = run_boot(board);
        ++outcome.boots;
        outcome.device_seconds += outcome.last.device_seconds;
        if (options.after_boot) {
            options.after_boot(outcome.boots, outcome.last);
        }
        if (outcome.last.end == BootEnd::PowerLoss) {
            if (options.boots && outcome.boots >= *options.boots) {
                return outcome;
            }
            continue; // the power comes back
        }
        if (outcome.last.end != BootEnd::Reset) {
            return outcome;
        }
        // A reset with the staged update's session file gone ends a successful update: the
        // device now starts its main firmware, which the board does not run.
        if (update_staged && !card_holds_update_session(card)) {
            outcome.update_completed = true;
            outcome.summary = device_summary(board.board_dir, card);
            return outcome;
        }
        if (options.boots && outcome.boots >= *options.boots) {
            return outcome;
        }
    }
}

int exit_status(const RunOutcome& outcome) {
    if (outcome.update_completed) {
        return 6;
    }
    switch (outcome.last.end) {
    case BootEnd::TimeLimit:
        return 0;
    case BootEnd::BoardError:
        return 1;
    case BootEnd::Refused:
        return 2;
    case BootEnd::Reset:
        return 3;
    case BootEnd::Halted:
        return 4;
    case BootEnd::Asleep:
        return 5;
    case BootEnd::PowerOff:
        return 7;
    case BootEnd::PowerLoss:
        return 8;
    }
    return 1;
}

} // namespace sim
