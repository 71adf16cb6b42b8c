// morvik-package: builds an update package for the device, into a folder standing for the
// card's /ext, or onto a card image.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "package.h"

namespace {

// The defaults named here are plain text; the values in force are the initialisers of
// package::Inputs, so the two have to change together.
const char kUsage[] =
    "usage: morvik-package [options] (--out FOLDER | --card IMAGE)\n"
    "\n"
    "Builds an update package: the main firmware as a DfuSe file, the two co-processor images,\n"
    "the resources as a tar archive with its resource manifest, the updater stage, the update\n"
    "manifest, the pointer file and the session file.\n"
    "\n"
    "  --firmware FILE     main firmware, a raw binary (required)\n"
    "  --address ADDR      its load address (default 0x08000000; on an 8 KiB page)\n"
    "  --sil-fw FILE       co-processor firmware image (required)\n"
    "  --sil-radio FILE    co-processor radio stack image (required)\n"
    "  --resources FOLDER  the tree to place on the card (required)\n"
    "  --stage FILE        the updater stage file (required)\n"
    "  --target N          hardware target, 0-255 (default 7)\n"
    "  --flash-kib N       internal flash size in KiB (default 2048)\n"
    "  --name NAME         package folder under /ext/update (default f7-1)\n"
    "  --timestamp TEXT    the resource manifest's timestamp (default 0)\n"
    "  --out FOLDER        write the files under FOLDER, which stands for /ext\n"
    "  --card IMAGE        write the files onto the /ext partition of a card image\n"
    "  --help              this text\n";

// Being [[noreturn]], it lets callers go on without a return of their own. Bad options and failed
// builds alike end with status 1.
[[noreturn]] void fail(const std::string& message) {
    std::fprintf(stderr, "morvik-package: %s\n", message.c_str());
    std::exit(1);
}

// Base 0 lets the prefix choose the base: "0x2000" is 8192, "8192" the same, and "010" is octal,
// so 8.
uint32_t number(const std::string& option, const std::string& text) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it, so an older value would look like a
    // failure.
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), &end, 0);
    // *end catches trailing text such as "12k", errno a value beyond 64 bits, and the comparison
    // one beyond 32. The minus sign needs its own test because strtoull accepts it and wraps the
    // result around.
    if (text.empty() || *end != '\0' || errno != 0 || value > 0xFFFFFFFFull || text[0] == '-') {
        fail(option + " wants a number, got \"" + text + "\"");
    }
    return uint32_t(value);
}

} // namespace

// Builds the whole package in memory first, so wrong inputs are reported before anything is
// written.
int main(int argc, char** argv) {
    package::Inputs in;
    std::string out;
    std::string card;
    for (int i = 1; i < argc; ++i) {
        const std::string option = argv[i];
        if (option == "--help" || option == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        // Options other than help take a value, so a last word without one stops here, known or
        // not; hence the two causes in the message.
        if (i + 1 >= argc) {
            fail("unknown option or missing value: \"" + option + "\" (see --help)");
        }
        // Taken as it stands, even with leading dashes: "--out --card" sets the folder name to
        // "--card".
        const std::string value = argv[++i];
        if (option == "--firmware") {
            in.firmware = value;
        } else if (option == "--address") {
            in.address = number(option, value);
        } else if (option == "--sil-fw") {
            in.sil_fw = value;
        } else if (option == "--sil-radio") {
            in.sil_radio_fw = value;
        } else if (option == "--resources") {
            in.resources = value;
        } else if (option == "--stage") {
            in.stage = value;
        } else if (option == "--target") {
            // number() guarantees just 32 bits; package::build applies the 0-255 limit, and checks
            // the address against the flash size.
            in.target = number(option, value);
        } else if (option == "--flash-kib") {
            in.flash_kib = number(option, value);
        } else if (option == "--name") {
            in.name = value;
        } else if (option == "--timestamp") {
            in.timestamp = value;
        } else if (option == "--out") {
            out = value;
        } else if (option == "--card") {
            card = value;
        } else {
            fail("unknown option \"" + option + "\" (see --help)");
        }
    }
    // Equal means both missing or both given, and either is refused. Past this point an empty out
    // implies that card is set.
    if (out.empty() == card.empty()) {
        fail("give exactly one of --out FOLDER and --card IMAGE (see --help)");
    }
    std::vector<package::File> files;
    std::string error;
    if (!package::build(in, files, error)) {
        fail(error);
    }
    const bool written = out.empty() ? package::write_card(card, files, error)
                                     : package::write_folder(out, files, error);
    if (!written) {
        fail(error);
    }
    // Reached after a successful write; the paths listed are those on the card, with /ext, for
    // --out as well.
    for (const package::File& f : files) {
        std::printf("%-48s %10zu bytes\n", f.path.c_str(), f.bytes.size());
    }
    return 0;
}
