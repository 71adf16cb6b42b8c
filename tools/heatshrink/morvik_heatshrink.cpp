// morvik-heatshrink: writes and reads the heatshrink files the device unpacks (resource
// archives): a 7-byte header ("HSDS", version 1, window bits, look-ahead bits) and the
// heatshrink stream, with the window and look-ahead chosen on the command line.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "heatshrink_decoder.h"
#include "heatshrink_encoder.h"

namespace {

constexpr const char* kUsage = R"(morvik-heatshrink: heatshrink files as the device reads them
(a 7-byte header "HSDS", version, window bits, look-ahead bits, then the stream).

Usage:
  morvik-heatshrink [-w WINDOW] [-l LOOKAHEAD] IN OUT
                         compress IN into OUT; WINDOW 4..15 (default 13) and LOOKAHEAD
                         3..WINDOW-1 (default 4) are powers of two, in bits
  morvik-heatshrink -d IN OUT
                         decompress IN (a file with the header above) into OUT
  morvik-heatshrink --help
                         this text

Exit status: 0 done; 1 a file could not be read or written, or IN is not a heatshrink file
this tool can decode; 2 bad arguments.
)";

constexpr uint8_t kMagic[4] = {'H', 'S', 'D', 'S'};
constexpr uint8_t kVersion = 1;
constexpr size_t kHeader = 7;

// Hands the code back so that callers can print and leave in one statement.
int fail(int code, const std::string& message) {
    std::fprintf(stderr, "morvik-heatshrink: %s\n", message.c_str());
    return code;
}

// Appends to out and doesn't clear it, so the caller passes an empty vector.
bool read_file(const char* path, std::vector<uint8_t>& out, std::string& error) {
    FILE* f = std::fopen(path, "rb");
    if (f == nullptr) {
        error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    uint8_t chunk[65536];
    for (size_t n; (n = std::fread(chunk, 1, sizeof chunk, f)) > 0;) {
        out.insert(out.end(), chunk, chunk + n);
    }
    // fread returns 0 both at the end of the file and on an error, and ferror tells them apart. It
    // has to be asked before fclose, after which f is no longer valid.
    const bool ok = !std::ferror(f);
    std::fclose(f);
    if (!ok) {
        error = std::string(path) + ": read error";
    }
    return ok;
}

bool write_file(const char* path, const std::vector<uint8_t>& data, std::string& error) {
    FILE* f = std::fopen(path, "wb");
    if (f == nullptr) {
        error = std::string(path) + ": " + std::strerror(errno);
        return false;
    }
    const bool ok = data.empty() || std::fwrite(data.data(), 1, data.size(), f) == data.size();
    // Buffered data may reach the disk no earlier than fclose, so its result counts too. It stands
    // first in the condition so that the file is closed even when fwrite fell short.
    if (std::fclose(f) != 0 || !ok) {
        error = std::string(path) + ": write error";
        return false;
    }
    return true;
}

// Builds the complete file in memory, header first. The sizes must already be within the encoder's
// limits, which main checks for both the given values and the defaults.
std::vector<uint8_t> compress(const std::vector<uint8_t>& in, uint8_t window, uint8_t lookahead) {
    std::vector<uint8_t> out(kMagic, kMagic + 4);
    out.insert(out.end(), {kVersion, window, lookahead});
    heatshrink_encoder* e = heatshrink_encoder_alloc(window, lookahead);
    uint8_t buffer[4096];
    // Collects output until the encoder has no more for now. A poll that fills the buffer reports
    // HSER_POLL_MORE, so larger output takes several rounds.
    auto drain = [&] {
        HSE_poll_res r;
        do {
            size_t n = 0;
            r = heatshrink_encoder_poll(e, buffer, sizeof buffer, &n);
            out.insert(out.end(), buffer, buffer + n);
        } while (r == HSER_POLL_MORE);
    };
    for (size_t at = 0; at < in.size();) {
        size_t n = 0;
        // The encoder may accept just part of the input, so n and not the requested length moves
        // the position on. It has to be drained before it takes more, or the next sink would be
        // refused.
        heatshrink_encoder_sink(e, in.data() + at, in.size() - at, &n);
        at += n;
        drain();
    }
    // Tells the encoder that no input follows, so that it works through what it still holds. The
    // end of the stream comes out in these last rounds, and leaving early would cut the file
    // short.
    while (heatshrink_encoder_finish(e) == HSER_FINISH_MORE) {
        drain();
    }
    heatshrink_encoder_free(e);
    return out;
}

bool decompress(const std::vector<uint8_t>& in, std::vector<uint8_t>& out, std::string& error) {
    if (in.size() < kHeader || std::memcmp(in.data(), kMagic, 4) != 0) {
        error = "not a heatshrink file (no \"HSDS\" header)";
        return false;
    }
    // The sizes come from the file, because the stream can be decoded just with the ones it was
    // written with.
    const uint8_t window = in[5], lookahead = in[6];
    heatshrink_decoder* d = heatshrink_decoder_alloc(4096, window, lookahead);
    // The library refuses sizes outside its range by returning null, so odd header bytes end up
    // here.
    if (d == nullptr) {
        error = "window 2^" + std::to_string(window) + ", look-ahead 2^" +
                std::to_string(lookahead) + " not possible";
        return false;
    }
    uint8_t buffer[4096];
    bool ok = true;
    auto drain = [&] {
        HSD_poll_res r;
        do {
            size_t n = 0;
            r = heatshrink_decoder_poll(d, buffer, sizeof buffer, &n);
            out.insert(out.end(), buffer, buffer + n);
        } while (r == HSDR_POLL_MORE);
        // Once ok is false it stays false, so a sink error isn't hidden by a later poll that goes
        // well. Any final answer other than "empty" counts as damage.
        ok = ok && r == HSDR_POLL_EMPTY;
    };
    // The same sink and drain rhythm as in compress, except that it stops at the first error.
    // Draining each time empties the decoder's 4096-byte input buffer for the next piece.
    for (size_t at = kHeader; ok && at < in.size();) {
        size_t n = 0;
        ok = heatshrink_decoder_sink(d, in.data() + at, in.size() - at, &n) == HSDR_SINK_OK;
        at += n;
        drain();
    }
    while (ok && heatshrink_decoder_finish(d) == HSDR_FINISH_MORE) {
        drain();
    }
    // Reached after success and damage alike, so the decoder is freed on both paths.
    heatshrink_decoder_free(d);
    if (!ok) {
        error = "damaged heatshrink stream";
    }
    return ok;
}

// Accepts text that is a decimal number from low to high and nothing else: "12x", an empty string
// and numbers too big for a long are refused. out changes just on success.
bool parse_bits(const char* text, long low, long high, uint8_t& out) {
    char* end = nullptr;
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        return false;
    }
    out = uint8_t(value);
    return true;
}

} // namespace

int main(int argc, char** argv) {
    bool decode = false;
    uint8_t window = 13, lookahead = 4;
    // The texts are kept until the arguments are through, because the upper limit of the
    // look-ahead depends on the window and -l may come before -w. They also show whether either
    // option was given together with -d.
    const char* window_text = nullptr;
    const char* lookahead_text = nullptr;
    std::vector<const char*> files;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help" || a == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "-d") {
            decode = true;
        } else if ((a == "-w" || a == "-l") && i + 1 < argc) {
            (a == "-w" ? window_text : lookahead_text) = argv[++i];
        } else if (a.size() > 1 && a[0] == '-') {
            return fail(2, "unknown or incomplete option \"" + a + "\" (see --help)");
        } else {
            files.push_back(argv[i]);
        }
    }
    if (files.size() != 2) {
        return fail(2, "expected IN and OUT (see --help)");
    }
    if (decode && (window_text || lookahead_text)) {
        return fail(2, "-w and -l are for compressing; a file's header gives its sizes");
    }
    if (window_text && !parse_bits(window_text, 4, 15, window)) {
        return fail(2, std::string("window must be 4..15 bits, got \"") + window_text + "\"");
    }
    // The window must be settled by now. With -w 8 the look-ahead may be 3 to 7.
    if (lookahead_text && !parse_bits(lookahead_text, 3, window - 1, lookahead)) {
        return fail(2, "look-ahead must be 3.." + std::to_string(window - 1) + " bits, got \"" +
                           lookahead_text + "\"");
    }
    // Still needed when -l is absent: -w 4 alone leaves the default look-ahead of 4, which is not
    // smaller.
    if (lookahead >= window) {
        return fail(2, "look-ahead must be smaller than the window");
    }
    std::vector<uint8_t> in, out;
    std::string error;
    if (!read_file(files[0], in, error)) {
        return fail(1, error);
    }
    if (decode) {
        if (!decompress(in, out, error)) {
            return fail(1, std::string(files[0]) + ": " + error);
        }
    } else {
        out = compress(in, window, lookahead);
    }
    // The output file is opened after the work has succeeded, so a damaged input doesn't overwrite
    // an existing file.
    if (!write_file(files[1], out, error)) {
        return fail(1, error);
    }
    return 0;
}
