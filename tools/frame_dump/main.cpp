// morvik-frame-dump: a raw frame buffer file (as a display's buffer holds it) to a PNG picture.
//   morvik-frame-dump --width 160 --height 80 --format l8 frame.raw frame.png
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "png.h"

namespace {

// Returns the exit status so that main can pass it straight on. --help ends with the same status
// 2.
int usage() {
    std::fprintf(stderr, "usage: morvik-frame-dump --width W --height H --format l8|rgb888 "
                         "FRAME.raw OUT.png\n");
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    uint32_t width = 0;
    uint32_t height = 0;
    std::string format;
    std::vector<std::string> files;
    for (int i = 1; i < argc; i++) {
        std::string a = argv[i];
        if ((a == "--width" || a == "--height" || a == "--format") && i + 1 < argc) {
            std::string v = argv[++i];
            if (a == "--format") {
                format = v;
            } else {
                char* end = nullptr;
                unsigned long n = std::strtoul(v.c_str(), &end, 10);
                // Text after the digits, as in 80px, stops the parse early and is refused. An
                // empty value parses as 0 and is refused too, and -1 wraps round to a huge number
                // above the limit.
                if (*end != 0 || n == 0 || n > 16384) {
                    std::fprintf(
                        stderr,
                        "morvik-frame-dump: %s wants a number from 1 to 16384, not \"%s\"\n",
                        a.c_str(), v.c_str());
                    return 2;
                }
                (a == "--width" ? width : height) = static_cast<uint32_t>(n);
            }
        } else if (a == "--help") {
            return usage();
        } else {
            files.push_back(a);
        }
    }
    if (width == 0 || height == 0 || (format != "l8" && format != "rgb888") || files.size() != 2) {
        return usage();
    }
    frame_dump::Format f = format == "l8" ? frame_dump::Format::L8 : frame_dump::Format::RGB888;
    // Bytes per pixel, not bits.
    uint32_t bpp = f == frame_dump::Format::L8 ? 1 : 3;
    std::ifstream in(files[0], std::ios::binary);
    std::vector<uint8_t> frame((std::istreambuf_iterator<char>(in)),
                               std::istreambuf_iterator<char>());
    // A file that could not be opened has its fail state set without end-of-file, which is the
    // case caught here.
    if (!in.good() && !in.eof()) {
        std::fprintf(stderr, "morvik-frame-dump: cannot read %s\n", files[0].c_str());
        return 1;
    }
    // The size must match exactly, since write_png reads width * bpp bytes for each row without
    // knowing the buffer's length. A 160x80 frame is 12800 bytes in l8 and 38400 in rgb888.
    // Starting the product with size_t keeps it from being worked out in 32 bits.
    if (frame.size() != size_t{width} * height * bpp) {
        std::fprintf(stderr, "morvik-frame-dump: %s holds %zu bytes; a %ux%u %s frame is %zu\n",
                     files[0].c_str(), frame.size(), width, height, format.c_str(),
                     size_t{width} * height * bpp);
        return 1;
    }
    std::string error;
    // The file's rows are taken as packed, so the stride is just the width in bytes.
    if (!frame_dump::write_png(files[1], frame.data(), width, height, width * bpp, f, &error)) {
        std::fprintf(stderr, "morvik-frame-dump: %s\n", error.c_str());
        return 1;
    }
    return 0;
}
