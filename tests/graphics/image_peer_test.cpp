// Peers of the image code. Pictures written by Pillow (Debian's python3-pil) and converted by
// morvik-image-convert decode to Pillow's own pixels; QR codes drawn by the widget on the back
// display's L8 frame read back with zbarimg (Debian's zbar-tools) as their text.
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "host_display.h"
#include "memory_drive.h"

namespace graphics_test {
namespace {

// Checks the image code against independent programs by passing files through a scratch directory,
// whose path is kept here for the whole suite. For pictures, pillow_picture writes a PNG and its
// raw pixels, the converter turns the PNG into an image file, and the memory drive serves that
// file to the decoder, whose output is compared pixel by pixel. For QR codes the path runs the
// other way: a rendered frame is saved as PNG and zbarimg reads the text back. A test is skipped
// when its outside program is not installed.
std::string g_dir;

// A file that cannot be opened gives an empty vector, not an error, so callers have to check the
// size.
std::vector<uint8_t> read_file(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

// Runs a command; its standard output, and its exit status in status.
std::string run(const std::string& command, int* status) {
    // Standard error is not captured unless the command redirects it. The status is the raw one of
    // pclose, where an exit code of 1 appears as 256 on Linux, so compare it with zero and nothing
    // else.
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) {
        *status = -1;
        return out;
    }
    std::array<char, 256> buf{};
    size_t n;
    // Reading goes on until the pipe is empty, so long output is collected whole before pclose
    // waits for the command.
    while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) {
        out.append(buf.data(), n);
    }
    *status = pclose(p);
    return out;
}

class ImagePeerTest : public GraphicsTest {
  protected:
    static void SetUpTestSuite() {
        // mkdtemp writes the unique suffix over the six X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/image_peer_XXXXXX";
        g_dir = mkdtemp(pattern);
    }
    static void TearDownTestSuite() { std::system(("rm -rf " + g_dir).c_str()); }
};

// Pillow writes a 13 × 7 picture in a mode (L, LA, RGB, RGBA; "few": RGB of at most 16
// colours, "two": RGB of 2) as PNG, and its pixels as raw RGBA bytes beside it.
bool pillow_picture(const std::string& kind, const std::string& stem) {
    // In "few", k runs from 0 to 15 and picks the colour alone, which bounds the palette at 16.
    // The picture is converted to its mode before both files are written, so the raw bytes already
    // hold whatever Pillow lost in the conversion, such as colour in L or alpha in RGB.
    std::string script =
        "import sys\n"
        "from PIL import Image\n"
        "kind, stem = sys.argv[1], sys.argv[2]\n"
        "w, h = 13, 7\n"
        "def px(x, y):\n"
        "    if kind == 'two':\n"
        "        return (250, 240, 10, 255) if (x + y) % 3 == 0 else (5, 0, 60, 255)\n"
        "    if kind == 'few':\n"
        "        k = (x * 7 + y * 3) % 16\n"
        "        return (k * 16, 255 - k * 13, (k * 40) % 256, 255)\n"
        "    return ((x * 19 + y * 5) % 256, (y * 37) % 256, (x * y * 11) % 256,\n"
        "            (40 + x * 17 + y * 3) % 256)\n"
        "mode = {'two': 'RGB', 'few': 'RGB'}.get(kind, kind)\n"
        "im = Image.new('RGBA', (w, h))\n"
        "im.putdata([px(i % w, i // w) for i in range(w * h)])\n"
        "im = im.convert(mode)\n"
        "im.save(stem + '.png')\n"
        "open(stem + '.rgba', 'wb').write(im.convert('RGBA').tobytes())\n";
    std::string script_path = g_dir + "/picture.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts.
    std::ofstream(script_path) << script;
    // Both arguments reach the shell unquoted, so kind and stem must be free of spaces and shell
    // characters.
    return std::system(("/usr/bin/python3 " + script_path + " " + kind + " " + stem).c_str()) == 0;
}

// One trip: the kind handed to pillow_picture, which may also be "few" or "two", and the name
// given to the converter's --format.
struct RoundTrip {
    const char* pillow_mode;
    const char* format;
};

TEST_F(ImagePeerTest, ConvertedPicturesDecodeToPillowsPixels) {
    if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-pil is not installed (scripts/setup installs it)";
    }
    // The sources fit their targets: I4 gets at most 16 colours and I1 gets 2. LA is used twice,
    // once keeping both channels and once keeping alpha alone.
    const RoundTrip cases[] = {{"L", "L8"},       {"LA", "AL88"},       {"LA", "A8"},
                               {"RGB", "RGB888"}, {"RGBA", "ARGB8888"}, {"few", "I4"},
                               {"few", "I8"},     {"two", "I1"},        {"RGB", "XRGB8888"}};
    MemoryDrive drive;
    drive.install();
    for (const RoundTrip& c : cases) {
        SCOPED_TRACE(std::string(c.pillow_mode) + " as " + c.format);
        std::string stem = g_dir + "/" + c.pillow_mode + "_" + c.format;
        ASSERT_TRUE(pillow_picture(c.pillow_mode, stem));
        std::string convert = IMAGE_CONVERT;
        convert += " --format ";
        convert += c.format;
        convert.append(" ").append(stem).append(".png ").append(stem).append(".image");
        ASSERT_EQ(std::system(convert.c_str()), 0);
        drive.files["/p.image"] = read_file(stem + ".image");
        std::vector<uint8_t> rgba = read_file(stem + ".rgba");
        // Four bytes for each of 91 pixels. This also stops the test before an empty or short file
        // is indexed below.
        ASSERT_EQ(rgba.size(), 13u * 7 * 4);

        lv_image_decoder_dsc_t dsc;
        ASSERT_EQ(lv_image_decoder_open(&dsc, "/p.image", nullptr), LV_RESULT_OK);
        const lv_draw_buf_t* d = dsc.decoded;
        ASSERT_EQ(d->header.w, 13u);
        ASSERT_EQ(d->header.h, 7u);
        auto cf = static_cast<lv_color_format_t>(d->header.cf);
        uint8_t bytes = lv_color_format_get_bpp(cf) / 8;
        int wrong = 0;
        // Stops after five wrong pixels, so a broken format does not flood the report and the next
        // case still runs.
        for (uint32_t i = 0; i < 13 * 7 && wrong < 5; i++) {
            const uint8_t* want = &rgba[i * 4]; // R G B A
            // Rows are found by the stride, which may be longer than the pixels. For i = 20 this
            // is row 1, column 7: one stride plus 21 bytes in RGB888.
            const uint8_t* got = d->data + (i / 13) * d->header.stride + (i % 13) * bytes;
            std::vector<uint8_t> expected;
            std::vector<uint8_t> actual(got, got + bytes);
            // Pillow's bytes run red, green, blue, alpha, while the library stores blue first,
            // hence the swapped indices.
            switch (cf) {
            case LV_COLOR_FORMAT_L8:
                expected = {want[0]};
                break;
            case LV_COLOR_FORMAT_AL88:
                expected = {want[0], want[3]};
                break;
            case LV_COLOR_FORMAT_A8:
                expected = {want[3]};
                break;
            case LV_COLOR_FORMAT_RGB888:
                expected = {want[2], want[1], want[0]};
                break;
            // The 32-bit formats land here too. For XRGB8888 the fourth byte has to be 255, the
            // alpha Pillow gives an RGB picture.
            default: // indexed formats come as 32-bit pixels
                expected = {want[2], want[1], want[0], want[3]};
                break;
            }
            if (actual != expected) {
                wrong++;
                ADD_FAILURE() << "pixel " << i % 13 << "," << i / 13;
            }
        }
        lv_image_decoder_close(&dsc);
    }
}

TEST_F(ImagePeerTest, ConverterRefusesWhatItCannotWriteInWords) {
    if (std::system("/usr/bin/python3 -c 'import PIL' 2>/dev/null") != 0) {
        GTEST_SKIP() << "python3-pil is not installed (scripts/setup installs it)";
    }
    int status = 0;
    std::string help = run(std::string(IMAGE_CONVERT) + " --help", &status);
    EXPECT_EQ(status, 0);
    EXPECT_NE(help.find("ARGB8888"), std::string::npos);
    std::string stem = g_dir + "/many";
    ASSERT_TRUE(pillow_picture("RGB", stem));
    // Both output streams are joined so that the message is found whichever one the converter
    // uses.
    std::string out =
        run(std::string(IMAGE_CONVERT) + " --format I4 " + stem + ".png " + stem + ".image 2>&1",
            &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("more than 16 colours"), std::string::npos) << out;
    out = run(std::string(IMAGE_CONVERT) + " --format BGR " + stem + ".png x.image 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("unknown colour format BGR"), std::string::npos) << out;
    std::ofstream(stem + ".txt") << "not a picture";
    out = run(std::string(IMAGE_CONVERT) + " --format L8 " + stem + ".txt x.image 2>&1", &status);
    EXPECT_NE(status, 0);
    EXPECT_NE(out.find("not a PNG file"), std::string::npos) << out;
}

// A QR code on a white card (padding 4) on the back display, 160 × 80 L8, read by zbarimg.
TEST_F(ImagePeerTest, QrCodesReadBackWithZbarimg) {
    if (std::system("command -v zbarimg >/dev/null") != 0) {
        GTEST_SKIP() << "zbarimg is not installed (scripts/setup installs zbar-tools)";
    }
    const std::string texts[] = {
        "https://example.com/device/42",
        "MORVIK-UPDATE;serial=U5-000123;fw=2.4.1;coproc=1.9.0;card=16GiB;status=ok;retry=0",
    };
    for (const std::string& text : texts) {
        SCOPED_TRACE(text);
        // A new display for each text, so no pixel of the previous code can remain in the frame.
        HostDisplay d(160, 80, LV_COLOR_FORMAT_L8);
        lv_obj_t* screen = lv_display_get_screen_active(d.disp);
        lv_obj_set_style_bg_color(screen, lv_color_black(), 0);
        lv_obj_set_style_bg_opa(screen, LV_OPA_COVER, 0);
        // The card supplies the light margin a reader needs around the code, since the screen is
        // black. Code and padding take 70 + 2 × 4 = 78 of the 80 rows.
        lv_obj_t* card = lv_obj_create(screen);
        lv_obj_set_size(card, LV_SIZE_CONTENT, LV_SIZE_CONTENT);
        lv_obj_set_style_bg_color(card, lv_color_white(), 0);
        lv_obj_set_style_bg_opa(card, LV_OPA_COVER, 0);
        lv_obj_set_style_radius(card, 4, 0);
        lv_obj_set_style_pad_all(card, 4, 0);
        lv_obj_center(card);
        lv_obj_t* qr = lv_qrcode_create(card);
        lv_qrcode_set_size(qr, 70);
        ASSERT_EQ(lv_qrcode_update(qr, text.data(), static_cast<uint32_t>(text.size())),
                  LV_RESULT_OK);
        // Names this display, because the one of the previous text has lost the buffer its
        // HostDisplay owned and must not be drawn again.
        lv_refr_now(d.disp);
        std::string png = g_dir + "/qr.png";
        std::string error;
        ASSERT_TRUE(
            frame_dump::write_png(png, d.buf.data(), 160, 80, 160, frame_dump::Format::L8, &error))
            << error;
        int status = 0;
        // With --raw the text comes without a symbol type before it, followed by a newline, which
        // the comparison adds.
        std::string out = run("zbarimg --quiet --raw " + png, &status);
        EXPECT_EQ(status, 0);
        EXPECT_EQ(out, text + "\n");
    }
    // Too much for the size: refused, and the widget keeps working.
    HostDisplay d(32, 32, LV_COLOR_FORMAT_L8);
    lv_obj_t* qr = lv_qrcode_create(lv_display_get_screen_active(d.disp));
    lv_qrcode_set_size(qr, 20);
    std::string long_text(200, 'x');
    // Two hundred bytes need a code of at least 53 modules a side, far more than 20 pixels.
    EXPECT_EQ(lv_qrcode_update(qr, long_text.data(), 200), LV_RESULT_INVALID);
    EXPECT_EQ(lv_qrcode_update(qr, "ok", 2), LV_RESULT_INVALID); // 21 modules > 20 pixels
    // The same widget takes the same text once a module can have one pixel, so the two refusals
    // left it usable.
    lv_qrcode_set_size(qr, 21);
    EXPECT_EQ(lv_qrcode_update(qr, "ok", 2), LV_RESULT_OK);
}

} // namespace
} // namespace graphics_test
