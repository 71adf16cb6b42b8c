// Images: the binary decoder on files of a memory drive (what it takes, what it refuses and what
// it logs), descriptors in memory, line-by-line decoding, and the image widget and canvas drawn
// with opacity and recolouring on L8 and RGB888 displays.
#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "host_display.h"
#include "memory_drive.h"

namespace graphics_test {
namespace {

// Feeds hand-made image bytes to the decoder and the drawing code and checks results down to
// single bytes. Helpers such as image_file and i4_picture build the files, the fixture's memory
// drive serves them by path, and tests either open them with the decoder or show them on a
// HostDisplay. Log lines are gathered in this global, because the print callback is a plain
// function pointer and cannot carry the fixture; logged searches it afterwards. The last tests
// skip files and draw from descriptors and canvas buffers in memory.
std::vector<std::string> g_log;

// A ".image" file: the header, then the given bytes (palette and rows).
std::vector<uint8_t> image_file(uint8_t cf, uint16_t w, uint16_t h, uint16_t stride,
                                const std::vector<uint8_t>& body, uint16_t flags = 0,
                                uint8_t magic = LV_IMAGE_HEADER_MAGIC) {
    // Twelve bytes: magic, colour format, then flags, width, height and stride as 16-bit values
    // with the low byte first, and two zero bytes. A stride of 23 becomes 0x17, 0x00. Nothing is
    // checked against the body, which is how the tests make files that contradict themselves.
    const uint8_t header[12] = {magic,
                                cf,
                                uint8_t(flags),
                                uint8_t(flags >> 8),
                                uint8_t(w),
                                uint8_t(w >> 8),
                                uint8_t(h),
                                uint8_t(h >> 8),
                                uint8_t(stride),
                                uint8_t(stride >> 8),
                                0,
                                0};
    std::vector<uint8_t> f(sizeof header + body.size());
    memcpy(f.data(), header, sizeof header);
    // An empty vector may return a null data pointer, which memcpy must not be given even for zero
    // bytes.
    if (!body.empty()) {
        memcpy(f.data() + sizeof header, body.data(), body.size());
    }
    return f;
}

// A 3 × 2 I4 picture: palette of 16 (entries 0..2 used), rows of indices.
std::vector<uint8_t> i4_picture() {
    // I4 stores the full palette of 64 bytes whatever number of entries is used, so the rows start
    // at byte 64 of the body. Entries are blue, green, red, alpha.
    std::vector<uint8_t> body(16 * 4, 0);
    const uint8_t colours[3][4] = {{0, 0, 0, 255}, {0x30, 0x20, 0x10, 255}, {255, 255, 255, 128}};
    memcpy(body.data(), colours, sizeof colours);
    body.insert(body.end(), {0x01, 0x20, 0x21, 0x00}); // rows: 0 1 2 | 2 1 0
    // Three 4-bit pixels take a byte and a half, so a row is padded to a stride of 2. The left
    // pixel sits in the high half of its byte.
    return image_file(LV_COLOR_FORMAT_I4, 3, 2, 2, body);
}

class ImageTest : public GraphicsTest {
  protected:
    MemoryDrive drive;
    // The library has to be running before the callback and the drive are registered. The log is
    // cleared first because the global keeps its lines from one test to the next.
    void SetUp() override {
        GraphicsTest::SetUp();
        g_log.clear();
        lv_log_register_print_cb(
            [](lv_log_level_t, const char* line) { g_log.emplace_back(line); });
        drive.install();
    }
    // The callback is removed before the library shuts down, so shutdown adds nothing to the log.
    // The drive is a member and is destroyed after this returns.
    void TearDown() override {
        lv_log_register_print_cb(nullptr);
        GraphicsTest::TearDown();
    }
    // Matches part of a line, so whatever the logger puts around the message does not matter.
    bool logged(const std::string& text) const {
        for (const std::string& line : g_log) {
            if (line.find(text) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
};

const char* kCheckmark = "/ext/apps_assets/shared/images/checkmark_front_8x8.image";

TEST_F(ImageTest, ImageFilesAreDecodedAndOtherExtensionsLeftAlone) {
    drive.files[kCheckmark] = i4_picture();
    // The bytes are the same under both names, so a different result can come from the extension
    // alone.
    drive.files["/ext/apps_assets/shared/images/checkmark_front_8x8.bin"] = i4_picture();
    lv_image_header_t h;
    ASSERT_EQ(lv_image_decoder_get_info(kCheckmark, &h), LV_RESULT_OK);
    EXPECT_EQ(h.cf, LV_COLOR_FORMAT_I4);
    EXPECT_EQ(h.w, 3u);
    EXPECT_EQ(h.h, 2u);
    EXPECT_NE(h.flags & LV_IMAGE_FLAGS_MODIFIABLE, 0u);
    // "C:" is the card's drive letter; here the memory drive answers for 'M'.
    EXPECT_EQ(
        lv_image_decoder_get_info("M:/ext/apps_assets/shared/images/checkmark_front_8x8.image", &h),
        LV_RESULT_OK);
    // Remembered so that the refusal below can be shown to come from the name, without the file
    // being touched.
    int opens = drive.opens;
    EXPECT_EQ(
        lv_image_decoder_get_info("/ext/apps_assets/shared/images/checkmark_front_8x8.bin", &h),
        LV_RESULT_INVALID);
    EXPECT_EQ(drive.opens, opens); // not even opened

    // As 32-bit pixels, and kept as indices with the palette.
    lv_image_decoder_dsc_t dsc;
    // With no arguments the indices are resolved through the palette into blue, green, red, alpha.
    // The first row 0 1 2 becomes opaque black, entry 1, and white with alpha 128.
    ASSERT_EQ(lv_image_decoder_open(&dsc, kCheckmark, nullptr), LV_RESULT_OK);
    ASSERT_NE(dsc.decoded, nullptr);
    EXPECT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_ARGB8888);
    const uint8_t* px = dsc.decoded->data;
    uint32_t stride = dsc.decoded->header.stride;
    EXPECT_EQ(std::vector<uint8_t>(px, px + 12),
              (std::vector<uint8_t>{0, 0, 0, 255, 0x30, 0x20, 0x10, 255, 255, 255, 255, 128}));
    // The second row starts at the stride, not at byte 12, since decoded rows may be padded. Its
    // first pixel has index 2.
    EXPECT_EQ(std::vector<uint8_t>(px + stride, px + stride + 4),
              (std::vector<uint8_t>{255, 255, 255, 128}));
    lv_image_decoder_close(&dsc);
    lv_image_decoder_args_t args{};
    // Asks for the indices to be kept, so the pixels stay I4 and the colours are read from
    // dsc.palette instead.
    args.use_indexed = true;
    ASSERT_EQ(lv_image_decoder_open(&dsc, kCheckmark, &args), LV_RESULT_OK);
    EXPECT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_I4);
    EXPECT_EQ(dsc.palette_size, 16u);
    EXPECT_EQ(dsc.palette[1].blue, 0x30);
    lv_image_decoder_close(&dsc);
}

// One refused file. Opening fails in every row of the table; info_ok tells whether the fault
// already shows in the header or not until the data is looked at.
struct RefusedCase {
    const char* what;
    std::vector<uint8_t> file;
    const char* log; // the line's text, or null when nothing is logged
    bool info_ok;    // the header alone is fine; opening fails
};

// The body starts with three 32-bit values, low byte first: the method, the compressed size and
// the unpacked size, here 64 for 8 × 8 L8. The size field is separate from data_len, so
// compressed(1, 100, 12) claims 100 bytes and carries 12. The payload is filler and need not
// unpack.
std::vector<uint8_t> compressed(uint32_t method, uint32_t size_field, size_t data_len) {
    std::vector<uint8_t> body = {
        uint8_t(method), 0, 0, 0, uint8_t(size_field), uint8_t(size_field >> 8), 0, 0, 64, 0, 0, 0};
    body.resize(12 + data_len, 0xAA);
    return image_file(LV_COLOR_FORMAT_L8, 8, 8, 8, body, LV_IMAGE_FLAGS_COMPRESSED);
}

TEST_F(ImageTest, BrokenAndUnsupportedFilesAreRefusedWithAReason) {
    // Most rows are off by the least that matters. Rows cut short have 12 + 63 = 75 bytes where 76
    // are needed, and the low stride is 23 where 8 RGB888 pixels take 24. The RLE and LZ4 rows
    // have matching sizes, so the method is what gets refused.
    const RefusedCase cases[] = {
        {"short header",
         {0x19, 0x06, 0, 0, 8},
         "Read file header failed: 0 with len: 5, expected: 12",
         false},
        {"no colour format", image_file(0, 8, 8, 8, std::vector<uint8_t>(64)),
         "Image color format is unknown", false},
        {"legacy header of colour format 0", image_file(0, 8, 8, 8, {}, 0, 0x00),
         "Image color format is unknown", false},
        {"RLE", compressed(1, 20, 20), "RLE decompress is not enabled", true},
        {"LZ4", compressed(2, 20, 20), "LZ4 decompress is not enabled", true},
        {"other method", compressed(7, 20, 20), "Unknown compression method: 7", true},
        {"sizes differ", compressed(1, 100, 12), "Compressed size mismatch: 100 != 12", true},
        {"rows cut short", image_file(LV_COLOR_FORMAT_L8, 8, 8, 8, std::vector<uint8_t>(63)),
         "File is shorter than its image: 75 bytes", true},
        {"stride below the width",
         image_file(LV_COLOR_FORMAT_RGB888, 8, 2, 23, std::vector<uint8_t>(64)),
         "stride is not supported", true},
        {"unknown colour format", image_file(0x42, 2, 2, 2, std::vector<uint8_t>(8)),
         "not supported", true},
    };
    HostDisplay d(8, 8, LV_COLOR_FORMAT_L8);
    for (const RefusedCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Cleared for each case, or a message from an earlier file could satisfy the check.
        g_log.clear();
        drive.files["/bad.image"] = c.file;
        lv_image_header_t h;
        // Compares two booleans, so a header accepted when it should be refused fails as well as
        // the reverse.
        EXPECT_EQ(lv_image_decoder_get_info("/bad.image", &h) == LV_RESULT_OK, c.info_ok);
        lv_image_decoder_dsc_t dsc;
        EXPECT_EQ(lv_image_decoder_open(&dsc, "/bad.image", nullptr), LV_RESULT_INVALID);
        EXPECT_TRUE(logged(c.log)) << (g_log.empty() ? "" : g_log.back());
        // The image widget shows nothing: its source stays empty.
        lv_obj_t* img = lv_image_create(lv_display_get_screen_active(d.disp));
        lv_image_set_src(img, "/bad.image");
        EXPECT_EQ(lv_image_get_src(img), nullptr);
        lv_obj_delete(img);
    }
}

TEST_F(ImageTest, LegacyHeaderTakesItsFirstByteAsTheColourFormat) {
    // The L8 value goes where the magic normally is, and 0x99 where the colour format is. Decoding
    // as L8 shows that the second byte is ignored; size and stride are still read from their usual
    // places.
    std::vector<uint8_t> f = image_file(0x99, 2, 1, 2, {0x10, 0xF0}, 0, LV_COLOR_FORMAT_L8);
    drive.files["/old.image"] = f;
    lv_image_decoder_dsc_t dsc;
    ASSERT_EQ(lv_image_decoder_open(&dsc, "/old.image", nullptr), LV_RESULT_OK);
    EXPECT_TRUE(logged("Legacy bin image detected: /old.image"));
    EXPECT_EQ(dsc.decoded->header.cf, LV_COLOR_FORMAT_L8);
    EXPECT_EQ(dsc.decoded->data[1], 0xF0);
    lv_image_decoder_close(&dsc);
}

TEST_F(ImageTest, SourceKinds) {
    static const uint8_t pixels[] = {1, 2, 3, 4};
    // The stride stays 0 here, and opening still works: the rows are taken as tightly packed, 2
    // bytes each.
    lv_image_dsc_t var{};
    var.header.magic = LV_IMAGE_HEADER_MAGIC;
    var.header.cf = LV_COLOR_FORMAT_L8;
    var.header.w = 2;
    var.header.h = 2;
    var.data = pixels;
    var.data_size = sizeof pixels;
    // The kind is told from the first byte the pointer leads to: the magic of a descriptor, a
    // printable character of a path, or a byte from 0x80 up, as at the start of this UTF-8 symbol.
    EXPECT_EQ(lv_image_src_get_type(&var), LV_IMAGE_SRC_VARIABLE);
    EXPECT_EQ(lv_image_src_get_type("/a.image"), LV_IMAGE_SRC_FILE);
    EXPECT_EQ(lv_image_src_get_type("\xEF\x80\x8C"), LV_IMAGE_SRC_SYMBOL);
    lv_image_header_t h;
    ASSERT_EQ(lv_image_decoder_get_info(&var, &h), LV_RESULT_OK);
    EXPECT_EQ(h.w, 2u);
    lv_image_decoder_dsc_t dsc;
    ASSERT_EQ(lv_image_decoder_open(&dsc, &var, nullptr), LV_RESULT_OK);
    EXPECT_EQ(dsc.decoded->data, pixels); // used where it is
    lv_image_decoder_close(&dsc);
    // A symbol has no picture to measure, so its info is a nominal 1 × 1 alpha image.
    ASSERT_EQ(lv_image_decoder_get_info("\xEF\x80\x8C", &h), LV_RESULT_OK);
    EXPECT_EQ(h.cf, LV_COLOR_FORMAT_A8);
    EXPECT_EQ(h.w, 1u);
    EXPECT_EQ(h.h, 1u);
    // A first byte of 0x01 fits none of the three kinds.
    static const uint8_t unknown[] = {0x01, 0x02};
    EXPECT_EQ(lv_image_decoder_get_info(unknown, &h), LV_RESULT_INVALID);
    EXPECT_TRUE(logged("Image get info found unknown src type"));
    // A descriptor whose data is shorter than its header says is refused.
    var.data_size = 3;
    EXPECT_EQ(lv_image_decoder_open(&dsc, &var, nullptr), LV_RESULT_INVALID);
    // Compressed descriptors are refused as compressed files are.
    static const uint8_t block[] = {2, 0, 0, 0, 4, 0, 0, 0, 16, 0, 0, 0, 9, 9, 9, 9};
    var.header.flags = LV_IMAGE_FLAGS_COMPRESSED;
    // The block head names method 2, 4 compressed bytes and 16 unpacked, and 4 bytes do follow.
    // The sizes agree, which leaves the method as the reason for the refusal.
    var.data = block;
    var.data_size = sizeof block;
    EXPECT_EQ(lv_image_decoder_open(&dsc, &var, nullptr), LV_RESULT_INVALID);
    EXPECT_TRUE(logged("LZ4 decompress is not enabled"));
}

TEST_F(ImageTest, LinesOfAnAreaOneByOne) {
    // Four pixels of 3 bytes in 3 rows. Each byte holds its own offset, so the values read back
    // show where they came from.
    std::vector<uint8_t> rows(4 * 3 * 3);
    for (size_t i = 0; i < rows.size(); i++) {
        rows[i] = uint8_t(i);
    }
    drive.files["/rgb.image"] = image_file(LV_COLOR_FORMAT_RGB888, 4, 3, 12, rows);
    lv_image_decoder_args_t args{};
    // Without the cache the open decodes nothing, which is why decoded is still null, and the rows
    // are fetched by lv_image_decoder_get_area.
    args.no_cache = true;
    lv_image_decoder_dsc_t dsc;
    ASSERT_EQ(lv_image_decoder_open(&dsc, "/rgb.image", &args), LV_RESULT_OK);
    ASSERT_EQ(dsc.decoded, nullptr);
    // Corners are inclusive: columns 1 to 2 of rows 1 to 2.
    lv_area_t full{1, 1, 2, 2};
    // LV_COORD_MIN in y1 marks that no line has been read yet. Each call moves line to the next
    // row, and the call after the last row returns invalid, which ends the loop.
    lv_area_t line{0, LV_COORD_MIN, 0, LV_COORD_MIN};
    std::vector<std::vector<uint8_t>> got;
    while (lv_image_decoder_get_area(&dsc, &full, &line) == LV_RESULT_OK) {
        EXPECT_EQ(line.x1, 1);
        EXPECT_EQ(line.x2, 2);
        // Copied at once, as the next call may reuse the decoded buffer. Two pixels of 3 bytes
        // make 6.
        got.emplace_back(dsc.decoded->data, dsc.decoded->data + 6);
    }
    ASSERT_EQ(got.size(), 2u);
    // Row 1 starts at byte 12 and column 1 is 3 bytes further, so the first line begins with 15;
    // the next is 12 higher, at 27.
    EXPECT_EQ(got[0], (std::vector<uint8_t>{15, 16, 17, 18, 19, 20}));
    EXPECT_EQ(got[1], (std::vector<uint8_t>{27, 28, 29, 30, 31, 32}));
    // Column 4 is past the last column, 3, of a picture 4 wide.
    lv_area_t outside{2, 0, 4, 0};
    // Starts a new run, so the refusal comes from the area and not from the previous run being
    // finished.
    line.y1 = LV_COORD_MIN;
    EXPECT_EQ(lv_image_decoder_get_area(&dsc, &outside, &line), LV_RESULT_INVALID);
    lv_image_decoder_close(&dsc);
}

// The I4 picture drawn at (1, 1) on a grey background, plain, half transparent and recoloured.
lv_obj_t* image_on(lv_obj_t* screen, int32_t x, int32_t y) {
    // The file has to be on the drive before this is called, because setting the source reads its
    // header.
    lv_obj_t* img = lv_image_create(screen);
    lv_image_set_src(img, kCheckmark);
    lv_obj_set_pos(img, x, y);
    return img;
}

void image_scene(lv_display_t* disp) {
    lv_obj_t* screen = lv_display_get_screen_active(disp);
    lv_obj_set_style_bg_color(screen, lv_color_hex(0x404040), 0);
    lv_obj_set_style_bg_opa(screen, LV_OPA_COVER, 0);
    image_on(screen, 1, 1);
    // The pictures are 3 wide and start 4 apart, so a column of background stays between them and
    // effects do not mix.
    lv_obj_set_style_image_opa(image_on(screen, 5, 1), LV_OPA_50, 0);
    lv_obj_t* tinted = image_on(screen, 9, 1);
    lv_obj_set_style_image_recolor(tinted, lv_color_hex(0xFF0000), 0);
    lv_obj_set_style_image_recolor_opa(tinted, LV_OPA_COVER, 0);
    image_on(screen, 13, 3); // half off the bottom-right corner
}

TEST_F(ImageTest, ImagesWithOpacityAndRecolourRgb888) {
    drive.files[kCheckmark] = i4_picture();
    HostDisplay d(15, 4, LV_COLOR_FORMAT_RGB888);
    image_scene(d.disp);
    lv_refr_now(d.disp);
    // The widget was given no size and takes the picture's width. This is read after the refresh,
    // when the layout is settled.
    EXPECT_EQ(lv_obj_get_width(lv_obj_get_child(lv_display_get_screen_active(d.disp), 0)), 3);
    // (2, 1): index 1, blue 0x30 green 0x20 red 0x10.
    EXPECT_EQ(std::vector<uint8_t>(d.pixel(2, 1), d.pixel(2, 1) + 3),
              (std::vector<uint8_t>{0x30, 0x20, 0x10}));
    // Recoloured fully red: every opaque pixel red.
    EXPECT_EQ(std::vector<uint8_t>(d.pixel(9, 1), d.pixel(9, 1) + 3),
              (std::vector<uint8_t>{0, 0, 255}));
    d.expect_picture("images_rgb888");
}

TEST_F(ImageTest, ImagesWithOpacityAndRecolourL8) {
    drive.files[kCheckmark] = i4_picture();
    HostDisplay d(15, 4, LV_COLOR_FORMAT_L8);
    image_scene(d.disp);
    lv_refr_now(d.disp);
    EXPECT_EQ(*d.pixel(1, 1), 0);                                  // black
    // Works out as (32640 + 8128 + 127) / 255 = 160; the 127 rounds to the nearest value. This is
    // the pixel with index 2.
    EXPECT_EQ(*d.pixel(3, 1), (255 * 128 + 64 * 127 + 127) / 255); // white at alpha 128 over 0x40
    d.expect_picture("images_l8");
}

struct FormatCase {
    lv_color_format_t cf;
    std::vector<uint8_t> data;   // palette and one row of two pixels
    std::array<uint8_t, 6> want; // the two pixels over black, blue green red each
};

// One row of two pixels of each format, drawn over black with a red recolour at opacity 0 (only
// alpha-only formats take the recolour colour then).
TEST_F(ImageTest, EveryColourFormatIsDrawn) {
    // Short samples are widened to 8 bits: in A4, 0xF8 is 15 and 8, giving 15 × 17 = 255 and 8 ×
    // 17 = 136. RGB565 is stored low byte first, so 0x00, 0xF8 is pure red. Alpha scales towards
    // the black below: 200 at 128 gives 100. Indexed rows start at the high bits: 0x40 in I1 picks
    // entries 0 and 1, and 0xC0 in I2 picks 3 and 0.
    const FormatCase cases[] = {
        {LV_COLOR_FORMAT_A4, {0xF8}, {0, 0, 255, 0, 0, 136}},
        {LV_COLOR_FORMAT_A1, {0x80}, {0, 0, 255, 0, 0, 0}},
        {LV_COLOR_FORMAT_A8, {255, 64}, {0, 0, 255, 0, 0, 64}},
        {LV_COLOR_FORMAT_L8, {10, 200}, {10, 10, 10, 200, 200, 200}},
        {LV_COLOR_FORMAT_AL88, {200, 128, 50, 255}, {100, 100, 100, 50, 50, 50}},
        {LV_COLOR_FORMAT_RGB565, {0x00, 0xF8, 0x1F, 0x00}, {0, 0, 255, 255, 0, 0}},
        {LV_COLOR_FORMAT_RGB888, {1, 2, 3, 4, 5, 6}, {1, 2, 3, 4, 5, 6}},
        {LV_COLOR_FORMAT_XRGB8888, {1, 2, 3, 0, 4, 5, 6, 0}, {1, 2, 3, 4, 5, 6}},
        {LV_COLOR_FORMAT_ARGB8888, {255, 0, 0, 255, 0, 200, 0, 128}, {255, 0, 0, 0, 100, 0}},
        {LV_COLOR_FORMAT_I1, {0, 0, 0, 0, 9, 8, 7, 255, 0x40}, {0, 0, 0, 9, 8, 7}},
        {LV_COLOR_FORMAT_I2,
         {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 30, 20, 10, 255, 0xC0},
         {30, 20, 10, 0, 0, 0}},
    };
    for (const FormatCase& c : cases) {
        SCOPED_TRACE(int(c.cf));
        lv_image_dsc_t dsc{};
        dsc.header.magic = LV_IMAGE_HEADER_MAGIC;
        dsc.header.cf = c.cf;
        dsc.header.w = 2;
        dsc.header.h = 1;
        dsc.data = c.data.data();
        dsc.data_size = uint32_t(c.data.size());
        // Zeroed, so the background is black and whatever stays transparent reads as 0.
        std::vector<uint8_t> buf(2 * 3, 0);
        // A layer built by hand over the buffer, so drawing is tested without a display, widgets
        // or a refresh. Its stride is 2 × 3 bytes, and the clip area equals the buffer, which
        // keeps drawing inside it.
        lv_layer_t layer{};
        layer.buf = buf.data();
        layer.stride = 6;
        layer.color_format = LV_COLOR_FORMAT_RGB888;
        layer.buf_area = lv_area_t{0, 0, 1, 0};
        layer.clip_area = layer.buf_area;
        layer.opa = LV_OPA_COVER;
        lv_draw_image_dsc_t draw;
        // Sets the defaults, among them a recolour opacity of 0. Just the source and the recolour
        // colour are changed after it.
        lv_draw_image_dsc_init(&draw);
        draw.src = &dsc;
        draw.recolor = lv_color_hex(0xFF0000);
        lv_area_t at{0, 0, 1, 0};
        lv_draw_image(&layer, &draw, &at);
        EXPECT_EQ(std::vector<uint8_t>(buf.begin(), buf.end()),
                  std::vector<uint8_t>(c.want.begin(), c.want.end()));
    }
}

TEST_F(ImageTest, CanvasPixelsAreDrawnAndRedrawnWhereTheyChange) {
    HostDisplay d(8, 4, LV_COLOR_FORMAT_L8);
    // The canvas draws from this vector and does not copy it: 4 × 2 pixels of 4 bytes.
    std::vector<uint8_t> buf(4 * 2 * 4);
    lv_obj_t* canvas = lv_canvas_create(lv_display_get_screen_active(d.disp));
    lv_canvas_set_buffer(canvas, buf.data(), 4, 2, LV_COLOR_FORMAT_ARGB8888);
    lv_obj_set_pos(canvas, 2, 1);
    lv_canvas_fill_bg(canvas, lv_color_white(), LV_OPA_COVER);
    lv_canvas_set_px(canvas, 0, 0, lv_color_black(), LV_OPA_COVER);
    // Replaces the pixel along with its alpha and does not blend into the white fill, so the
    // canvas itself becomes half transparent here.
    lv_canvas_set_px(canvas, 3, 1, lv_color_white(), LV_OPA_50);
    lv_canvas_set_px(canvas, 4, 0, lv_color_black(), LV_OPA_COVER); // outside: ignored
    EXPECT_EQ(lv_canvas_get_px(canvas, 3, 1).alpha, LV_OPA_50);
    lv_refr_now(d.disp);
    EXPECT_EQ(*d.pixel(2, 1), 0);
    EXPECT_EQ(*d.pixel(3, 1), 255);
    // Canvas pixel (3, 1) lies at (2 + 3, 1 + 1) on the display. White at alpha 127 over black
    // gives 127.
    EXPECT_EQ(*d.pixel(5, 2), 127);
    EXPECT_EQ(*d.pixel(6, 1), 0); // beside the canvas
    // Forgets the areas of the first refresh, so the count below belongs to the single changed
    // pixel.
    d.flushed.clear();
    lv_canvas_set_px(canvas, 1, 1, lv_color_black(), LV_OPA_COVER);
    lv_refr_now(d.disp);
    ASSERT_EQ(d.flushed.size(), 1u);
    // Canvas pixel (1, 1) is display pixel (3, 2). Area corners are inclusive, so equal corners
    // mean that exactly one pixel was redrawn.
    EXPECT_EQ(d.flushed[0].x1, 3);
    EXPECT_EQ(d.flushed[0].y1, 2);
    EXPECT_EQ(d.flushed[0].x2, 3);
    EXPECT_EQ(d.flushed[0].y2, 2);
    EXPECT_EQ(*d.pixel(3, 2), 0);
}

} // namespace
} // namespace graphics_test
