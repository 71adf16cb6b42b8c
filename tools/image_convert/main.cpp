// morvik-image-convert: PNG pictures as ".image" files for the device's card.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "image_convert.h"

namespace {

// Goes to stdout when help was asked for and to stderr after a bad command line, so the caller
// picks the stream.
void usage(FILE* out) {
    std::fprintf(out,
                 "usage: morvik-image-convert --format FORMAT in.png out.image\n"
                 "\n"
                 "Converts an 8-bit PNG picture (grey, grey + alpha, RGB or RGBA) into the\n"
                 "device's binary image format, in one colour format:\n"
                 "  %s\n"
                 "L8 and AL88 keep the luminance, A1..A8 the alpha (or the grey value of a\n"
                 "picture without alpha), I1..I8 the exact colours (a picture with more\n"
                 "colours than the palette holds is refused).\n"
                 "\n"
                 "  --format FORMAT  the colour format to write\n"
                 "  --help           this text\n",
                 image_convert::format_names().c_str());
}

} // namespace

// Exit status is 0 for success or help, 2 for a command line that cannot be used, and 1 when
// reading, encoding or writing fails.
int main(int argc, char** argv) {
    std::string format;
    std::string in;
    std::string out;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            usage(stdout);
            return 0;
        }
        // As the last argument, --format has no value, fails this test and falls to the next
        // branch, which reports it as unknown because of its leading dash. When the option is
        // repeated, the later value wins.
        if (arg == "--format" && i + 1 < argc) {
            format = argv[++i];
        } else if (!arg.empty() && arg[0] == '-') {
            std::fprintf(stderr, "morvik-image-convert: unknown option %s\n", arg.c_str());
            usage(stderr);
            return 2;
        } else if (in.empty()) {
            in = arg;
        } else if (out.empty()) {
            out = arg;
        } else {
            std::fprintf(stderr, "morvik-image-convert: one input and one output only\n");
            return 2;
        }
    }
    // An empty string stands for "not given", here and in the positional branches above, so an
    // empty argument does not use up the input or output slot.
    if (format.empty() || in.empty() || out.empty()) {
        usage(stderr);
        return 2;
    }
    // The name is resolved before the picture is read, so a bad format ends with status 2 without
    // opening either file.
    lv_color_format_t cf = image_convert::format_from_name(format);
    if (cf == LV_COLOR_FORMAT_UNKNOWN) {
        std::fprintf(stderr, "morvik-image-convert: unknown colour format %s (one of %s)\n",
                     format.c_str(), image_convert::format_names().c_str());
        return 2;
    }
    frame_dump::Picture picture;
    std::string error;
    if (!frame_dump::read_png(in, &picture, &error)) {
        std::fprintf(stderr, "morvik-image-convert: %s: %s\n", in.c_str(), error.c_str());
        return 1;
    }
    std::vector<uint8_t> bytes;
    if (!image_convert::encode(picture, cf, &bytes, &error)) {
        std::fprintf(stderr, "morvik-image-convert: %s: %s\n", in.c_str(), error.c_str());
        return 1;
    }
    // Opening truncates an existing file, so it waits until encode has succeeded; a refused
    // picture leaves the old output as it was.
    std::ofstream f(out, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
    // A failed open leaves the stream in a failed state that the write does not clear, so this
    // test reports that case too.
    if (!f) {
        std::fprintf(stderr, "morvik-image-convert: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}
