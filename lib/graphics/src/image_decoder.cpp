// Image decoders, and the binary image decoder: image descriptors in memory, and ".image" files
// (a 12-byte header, the palette of indexed formats, then the rows) read through the file-system
// drivers. Compressed files are refused: no decompressor is built in.
#include <string.h>

#include "image_pixels.h"
#include "internal.h"

namespace {

// Keeps a linked list of image decoders and supplies the built-in one. Opening a source walks the
// list from its head: a decoder's info callback must accept the source and fill in the header
// before its open callback is tried, and a failed open is cleaned up by the close callback. The
// built-in decoder keeps its state in user_data, borrowing the pixels of descriptors and reading
// files into a buffer of its own; finish then checks and, if needed, expands them. With no_cache,
// direct-colour files stay open and get_area reads single rows. A successful open needs a matching
// close to release all this.
lv_image_decoder_t* decoders;

constexpr uint32_t kHeaderSize = sizeof(lv_image_header_t);
// The header is read from the file straight into the struct, and the palette and rows are located
// right behind it, so another size would shift them all.
static_assert(kHeaderSize == 12, "the image header is 12 bytes");

// What the binary decoder keeps for an open image.
struct BinImage {
    // Also tells get_area that the whole picture is in memory already and no lines are to be read.
    lv_draw_buf_t* owned; // what it decoded
    // Kept here because dsc->decoded may point at it until the image is closed. Its data is the
    // caller's, so it is not destroyed with the other buffers.
    lv_draw_buf_t view;   // a descriptor's own pixels, not copied
    // Reused from call to call while the requested width stays the same.
    lv_draw_buf_t* line;  // the line of get_area
    uint32_t file_size;
};

// A dot counts only after the last slash: "dir/pic.image" gives "image", while "a.b/pic" gives an
// empty extension.
const char* file_extension(const char* path) {
    const char* dot = strrchr(path, '.');
    const char* slash = strrchr(path, '/');
    return dot != nullptr && (slash == nullptr || dot > slash) ? dot + 1 : "";
}

// A short read counts as a failure, so no caller goes on with a partly filled buffer.
bool read_at(lv_fs_file_t* file, uint32_t pos, void* buf, uint32_t size) {
    uint32_t got = 0;
    return lv_fs_seek(file, pos, LV_FS_SEEK_SET) == LV_FS_RES_OK &&
           lv_fs_read(file, buf, size, &got) == LV_FS_RES_OK && got == size;
}

// Leaves the position at the end of the file; later reads go through read_at, which seeks first.
bool file_size(lv_fs_file_t* file, uint32_t* size) {
    return lv_fs_seek(file, 0, LV_FS_SEEK_END) == LV_FS_RES_OK &&
           lv_fs_tell(file, size) == LV_FS_RES_OK;
}

// Opens and closes the file by itself, apart from dsc->file, so asking for information leaves
// nothing open.
lv_result_t read_file_header(const char* path, lv_image_header_t* header) {
    lv_fs_file_t file;
    lv_fs_res_t res = lv_fs_open(&file, path, LV_FS_MODE_RD);
    if (res != LV_FS_RES_OK) {
        LV_LOG_WARN("Open file failed: %d", res);
        return LV_RESULT_INVALID;
    }
    uint32_t got = 0;
    res = lv_fs_read(&file, header, kHeaderSize, &got);
    // Closed before the result is checked, so the error returns below need no cleanup.
    lv_fs_close(&file);
    if (res != LV_FS_RES_OK || got != kHeaderSize) {
        LV_LOG_WARN("Read file header failed: %d with len: %lu, expected: %zu", res,
                    static_cast<unsigned long>(got), static_cast<size_t>(kHeaderSize));
        return LV_RESULT_INVALID;
    }
    if (header->magic != LV_IMAGE_HEADER_MAGIC) {
        // An old-style header starts with the colour format.
        LV_LOG_WARN("Legacy bin image detected: %s", path);
        // The first byte holds the format in such files, so it is moved to cf and the magic put in
        // its place. Other files without the magic take this path too; the format and size checks
        // at opening still apply to them.
        header->cf = header->magic;
        header->magic = LV_IMAGE_HEADER_MAGIC;
    }
    header->flags |= LV_IMAGE_FLAGS_MODIFIABLE;
    return LV_RESULT_OK;
}

// Compressed images: a block (method, compressed size, decompressed size) before the data names
// the method; none is built in, so every such image is refused once its sizes were checked.
lv_result_t refuse_compressed(const uint32_t block[3], uint32_t compressed_len) {
    // block[1] is the compressed size the image claims, and it must equal the number of bytes that
    // really follow the block.
    if (block[1] != compressed_len) {
        LV_LOG_WARN("Compressed size mismatch: %lu != %lu", static_cast<unsigned long>(block[1]),
                    static_cast<unsigned long>(compressed_len));
        return LV_RESULT_INVALID;
    }
    if (block[0] == LV_IMAGE_COMPRESS_RLE) {
        LV_LOG_WARN("RLE decompress is not enabled");
    } else if (block[0] == LV_IMAGE_COMPRESS_LZ4) {
        LV_LOG_WARN("LZ4 decompress is not enabled");
    } else {
        LV_LOG_WARN("Unknown compression method: %d", static_cast<int>(block[0]));
    }
    return LV_RESULT_INVALID;
}

constexpr uint32_t kBlockSize = 3 * sizeof(uint32_t);

lv_result_t refuse_compressed_file(lv_fs_file_t* file, uint32_t size) {
    uint32_t block[3];
    // The size test comes first, so the subtraction below cannot wrap around for a tiny file.
    if (size < kHeaderSize + kBlockSize || !read_at(file, kHeaderSize, block, sizeof block)) {
        LV_LOG_WARN("Read compressed header failed");
        return LV_RESULT_INVALID;
    }
    // What remains after header and block is the compressed data: 1000 bytes in the file leave
    // 1000 - 12 - 12 = 976.
    return refuse_compressed(block, size - kHeaderSize - kBlockSize);
}

// Indexed images as 32-bit pixels, and A1/A2/A4 as A8: what the renderer asked for.
lv_draw_buf_t* expand(const graphics::ImageView& v, lv_color_format_t to) {
    // Stride 0 asks for rows without padding; the source rows are still stepped by their own
    // stride.
    lv_draw_buf_t* out =
        lv_draw_buf_create(static_cast<uint32_t>(v.w), static_cast<uint32_t>(v.h), to, 0);
    if (out == nullptr) {
        LV_LOG_WARN("Out of memory");
        return nullptr;
    }
    for (int32_t y = 0; y < v.h; y++) {
        const uint8_t* row = v.rows + static_cast<size_t>(y) * v.stride;
        uint8_t* dst = out->data + static_cast<size_t>(y) * out->header.stride;
        for (int32_t x = 0; x < v.w; x++) {
            // Looks up the palette for indexed formats and scales packed alpha to 0..255, so the
            // loop needs no case for each source format.
            lv_color32_t c = graphics::image_row_pixel(v, row, x);
            if (to == LV_COLOR_FORMAT_A8) {
                dst[x] = c.alpha;
            } else {
                // lv_color32_t holds blue, green, red, alpha, the same byte order image_row_pixel
                // reads back for ARGB8888.
                memcpy(dst + x * 4, &c, 4);
            }
        }
    }
    return out;
}

// Expands what needs it; otherwise the image stays as it is.
lv_result_t finish(lv_image_decoder_dsc_t* dsc, BinImage* img, const lv_draw_buf_t* raw) {
    auto cf = graphics::image_format(raw->header.cf);
    graphics::ImageView v;
    // Checks the sizes before any pixel is touched; both descriptors and files pass through here.
    if (!graphics::image_view(raw->header, raw->data, raw->data_size, &v)) {
        LV_LOG_WARN("Image data does not match its header");
        return LV_RESULT_INVALID;
    }
    lv_color_format_t to = LV_COLOR_FORMAT_UNKNOWN;
    // The renderer sets use_indexed and gets the palette instead, so only callers that did not ask
    // for it receive 32-bit pixels.
    if (lv_color_format_is_indexed(cf) && !dsc->args.use_indexed) {
        to = LV_COLOR_FORMAT_ARGB8888;
    } else if (lv_color_format_is_alpha_only(cf) && cf != LV_COLOR_FORMAT_A8) {
        to = LV_COLOR_FORMAT_A8;
    }
    if (to != LV_COLOR_FORMAT_UNKNOWN) {
        lv_draw_buf_t* expanded = expand(v, to);
        if (expanded == nullptr) {
            return LV_RESULT_INVALID;
        }
        // raw may be img->owned itself, so the old buffer goes only after expand has read it. For
        // a descriptor it is null, which destroy accepts.
        lv_draw_buf_destroy(img->owned);
        img->owned = expanded;
        dsc->decoded = expanded;
        return LV_RESULT_OK;
    }
    // raw is either img->view or img->owned, and both last until the image is closed.
    dsc->decoded = raw;
    if (lv_color_format_is_indexed(cf)) {
        // Points into raw's own data, so it is valid only as long as the image is open. The size
        // counts entries, 16 for I4, not bytes.
        dsc->palette = v.palette;
        dsc->palette_size = lv_color_indexed_palette_size(cf);
    }
    return LV_RESULT_OK;
}

lv_result_t open_variable(lv_image_decoder_dsc_t* dsc, BinImage* img) {
    const auto* src = static_cast<const lv_image_dsc_t*>(dsc->src);
    if ((src->header.flags & LV_IMAGE_FLAGS_COMPRESSED) != 0) {
        uint32_t block[3];
        // The length is tested before the block is copied, which also keeps the subtraction below
        // from wrapping.
        if (src->data == nullptr || src->data_size < kBlockSize) {
            LV_LOG_WARN("Compressed image data is too short");
            return LV_RESULT_INVALID;
        }
        memcpy(block, src->data, sizeof block);
        return refuse_compressed(block, src->data_size - kBlockSize);
    }
    // Only the header and the pointer are taken over, so the caller's pixels must stay in place
    // while the image is open.
    img->view.header = src->header;
    img->view.data_size = src->data_size;
    img->view.data = const_cast<uint8_t*>(src->data);
    return finish(dsc, img, &img->view);
}

// Errors return without closing the file or freeing img: lv_image_decoder_open calls the close
// callback after a failed open, and that releases both.
lv_result_t open_file(lv_image_decoder_dsc_t* dsc, BinImage* img) {
    lv_fs_res_t res = lv_fs_open(&dsc->file, static_cast<const char*>(dsc->src), LV_FS_MODE_RD);
    if (res != LV_FS_RES_OK) {
        LV_LOG_WARN("Open file failed: %d", res);
        return LV_RESULT_INVALID;
    }
    if (!file_size(&dsc->file, &img->file_size)) {
        LV_LOG_WARN("Read file failed");
        return LV_RESULT_INVALID;
    }
    if ((dsc->header.flags & LV_IMAGE_FLAGS_COMPRESSED) != 0) {
        return refuse_compressed_file(&dsc->file, img->file_size);
    }
    // Works on a copy whose stride is filled in, since a stride of 0 in the file means rows
    // without padding.
    lv_image_header_t h = dsc->header;
    h.stride = graphics::image_stride(h);
    auto cf = graphics::image_format(h.cf);
    uint64_t need = graphics::image_data_size(h);
    // A format with 0 bits per pixel is one image_format does not know; a stride shorter than a
    // row would make rows overlap.
    if (lv_color_format_get_bpp(cf) == 0 || h.stride < lv_draw_buf_width_to_stride(h.w, cf)) {
        LV_LOG_WARN("Image color format or stride is not supported: %d, %d", static_cast<int>(h.cf),
                    static_cast<int>(h.stride));
        return LV_RESULT_INVALID;
    }
    // The first test keeps the subtraction from wrapping. A 10 x 4 I4 image needs 64 bytes of
    // palette and 4 rows of 5 bytes, 84 in all, so its file must have at least 96.
    if (img->file_size < kHeaderSize || img->file_size - kHeaderSize < need) {
        LV_LOG_WARN("File is shorter than its image: %lu bytes",
                    static_cast<unsigned long>(img->file_size));
        return LV_RESULT_INVALID;
    }
    // Direct-colour images may be read line by line instead of whole (get_area).
    bool direct = !lv_color_format_is_indexed(cf) && !lv_color_format_is_alpha_only(cf);
    // Leaves the file open and dsc->decoded null, which is what sends draw_decoded to get_area.
    // These formats have no palette and use whole bytes per pixel, so a row can be read from any
    // column.
    if (direct && dsc->args.no_cache) {
        // get_area computes file positions from dsc->header, so it needs the filled-in stride.
        dsc->header = h;
        return LV_RESULT_OK;
    }
    // Passing the file's stride gives the buffer the same layout as the file, so one read fills
    // palette and rows together.
    img->owned = lv_draw_buf_create(h.w, h.h, cf, h.stride);
    if (img->owned == nullptr) {
        LV_LOG_WARN(direct ? "No memory for rgb file read" : "Out of memory");
        return LV_RESULT_INVALID;
    }
    img->owned->header.flags = h.flags | LV_IMAGE_FLAGS_ALLOCATED;
    if (!read_at(&dsc->file, kHeaderSize, img->owned->data, img->owned->data_size)) {
        LV_LOG_WARN("Read file failed");
        return LV_RESULT_INVALID;
    }
    lv_fs_close(&dsc->file);
    return finish(dsc, img, img->owned);
}

} // namespace

namespace graphics {

void images_init() {
    lv_bin_decoder_init();
}

// Deleting the head moves decoders on to the next one until the list is empty. Images must be
// closed before this, because closing calls through their decoder.
void images_deinit() {
    while (decoders != nullptr) {
        lv_image_decoder_delete(decoders);
    }
}

} // namespace graphics

extern "C" {

// Tells the kinds apart by the first byte alone. A path such as "S:/a.image" starts with printable
// ASCII, a symbol with a byte from 0x80 up as in multi-byte UTF-8, and a descriptor with the
// header's magic, which is compared only for bytes below 0x20.
lv_image_src_t lv_image_src_get_type(const void* src) {
    if (src == nullptr) {
        return LV_IMAGE_SRC_UNKNOWN;
    }
    uint8_t first = *static_cast<const uint8_t*>(src);
    if (first >= 0x20 && first <= 0x7F) {
        return LV_IMAGE_SRC_FILE;
    }
    if (first >= 0x80) {
        return LV_IMAGE_SRC_SYMBOL;
    }
    return first == LV_IMAGE_HEADER_MAGIC ? LV_IMAGE_SRC_VARIABLE : LV_IMAGE_SRC_UNKNOWN;
}

lv_image_decoder_t* lv_image_decoder_create(void) {
    // Zeroed, so callbacks that are not set stay null and the callers can test for them.
    auto* d = static_cast<lv_image_decoder_t*>(lv_malloc_zeroed(sizeof(lv_image_decoder_t)));
    if (d == nullptr) {
        return nullptr;
    }
    // The newest decoder is asked first.
    d->next = decoders;
    decoders = d;
    return d;
}

void lv_image_decoder_delete(lv_image_decoder_t* decoder) {
    // p points at the link that leads to the current entry, so the head needs no special case. A
    // decoder that is not in the list is left alone and not freed.
    for (lv_image_decoder_t** p = &decoders; *p != nullptr; p = &(*p)->next) {
        if (*p == decoder) {
            *p = decoder->next;
            lv_free(decoder);
            return;
        }
    }
}

// Null starts the walk at the head of the list.
lv_image_decoder_t* lv_image_decoder_get_next(lv_image_decoder_t* decoder) {
    return decoder == nullptr ? decoders : decoder->next;
}

void lv_image_decoder_set_info_cb(lv_image_decoder_t* decoder, lv_image_decoder_info_f_t info_cb) {
    decoder->info_cb = info_cb;
}

void lv_image_decoder_set_open_cb(lv_image_decoder_t* decoder, lv_image_decoder_open_f_t open_cb) {
    decoder->open_cb = open_cb;
}

void lv_image_decoder_set_get_area_cb(lv_image_decoder_t* decoder,
                                      lv_image_decoder_get_area_cb_t get_area_cb) {
    decoder->get_area_cb = get_area_cb;
}

void lv_image_decoder_set_close_cb(lv_image_decoder_t* decoder,
                                   lv_image_decoder_close_f_t close_cb) {
    decoder->close_cb = close_cb;
}

// The header may have been written to even when this fails, so callers should use it only on
// success.
lv_result_t lv_image_decoder_get_info(const void* src, lv_image_header_t* header) {
    lv_image_decoder_dsc_t dsc{};
    dsc.src = src;
    dsc.src_type = lv_image_src_get_type(src);
    for (lv_image_decoder_t* d = decoders; d != nullptr; d = d->next) {
        if (d->info_cb != nullptr && d->info_cb(d, &dsc, header) == LV_RESULT_OK) {
            return LV_RESULT_OK;
        }
    }
    return LV_RESULT_INVALID;
}

lv_result_t lv_image_decoder_open(lv_image_decoder_dsc_t* dsc, const void* src,
                                  const lv_image_decoder_args_t* args) {
    // The close callback relies on a null user_data and a null file driver to tell what was never
    // set up, so the descriptor may not hold old bytes.
    memset(dsc, 0, sizeof *dsc);
    dsc->src = src;
    dsc->src_type = lv_image_src_get_type(src);
    if (args != nullptr) {
        dsc->args = *args;
    }
    for (lv_image_decoder_t* d = decoders; d != nullptr; d = d->next) {
        // Asks for the information again for each candidate, so the header is the one filled in by
        // the decoder that opens the image.
        if (d->info_cb == nullptr || d->open_cb == nullptr ||
            d->info_cb(d, dsc, &dsc->header) != LV_RESULT_OK) {
            continue;
        }
        dsc->decoder = d;
        if (d->open_cb(d, dsc) == LV_RESULT_OK) {
            return LV_RESULT_OK;
        }
        // This decoder could not; the next one may.
        if (d->close_cb != nullptr) {
            // Releases whatever the failed open had set up, which is why open callbacks can return
            // errors without cleaning up.
            d->close_cb(d, dsc);
        }
        dsc->decoder = nullptr;
        dsc->decoded = nullptr;
        dsc->user_data = nullptr;
    }
    return LV_RESULT_INVALID;
}

lv_result_t lv_image_decoder_get_area(lv_image_decoder_dsc_t* dsc, const lv_area_t* full_area,
                                      lv_area_t* decoded_area) {
    if (dsc->decoder == nullptr || dsc->decoder->get_area_cb == nullptr) {
        return LV_RESULT_INVALID;
    }
    return dsc->decoder->get_area_cb(dsc->decoder, dsc, full_area, decoded_area);
}

void lv_image_decoder_close(lv_image_decoder_dsc_t* dsc) {
    if (dsc->decoder != nullptr && dsc->decoder->close_cb != nullptr) {
        dsc->decoder->close_cb(dsc->decoder, dsc);
    }
    // With the decoder cleared, closing the same descriptor again does nothing.
    dsc->decoder = nullptr;
    dsc->decoded = nullptr;
}

void lv_bin_decoder_init(void) {
    lv_image_decoder_t* d = lv_image_decoder_create();
    if (d == nullptr) {
        LV_LOG_WARN("Out of memory");
        return;
    }
    d->name = "BIN";
    lv_image_decoder_set_info_cb(d, lv_bin_decoder_info);
    lv_image_decoder_set_open_cb(d, lv_bin_decoder_open);
    lv_image_decoder_set_get_area_cb(d, lv_bin_decoder_get_area);
    lv_image_decoder_set_close_cb(d, lv_bin_decoder_close);
}

lv_result_t lv_bin_decoder_info(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc,
                                lv_image_header_t* header) {
    (void)decoder;
    switch (dsc->src_type) {
    case LV_IMAGE_SRC_VARIABLE:
        *header = static_cast<const lv_image_dsc_t*>(dsc->src)->header;
        break;
    case LV_IMAGE_SRC_FILE: {
        const auto* path = static_cast<const char*>(dsc->src);
        // Our image files carry the extension "image"; other files are another decoder's.
        if (strcmp(file_extension(path), "image") != 0) {
            return LV_RESULT_INVALID;
        }
        if (read_file_header(path, header) != LV_RESULT_OK) {
            return LV_RESULT_INVALID;
        }
        break;
    }
    case LV_IMAGE_SRC_SYMBOL:
        *header = lv_image_header_t{};
        // A 1 x 1 placeholder that lets the information call succeed for symbols; the widget
        // measures the text for the real size.
        header->magic = LV_IMAGE_HEADER_MAGIC;
        header->cf = LV_COLOR_FORMAT_A8;
        header->w = 1;
        header->h = 1;
        break;
    default:
        LV_LOG_WARN("Image get info found unknown src type");
        return LV_RESULT_INVALID;
    }
    if (header->cf == LV_COLOR_FORMAT_UNKNOWN) {
        LV_LOG_WARN("Image color format is unknown");
        return LV_RESULT_INVALID;
    }
    return LV_RESULT_OK;
}

lv_result_t lv_bin_decoder_open(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc) {
    (void)decoder;
    if (dsc->src_type != LV_IMAGE_SRC_VARIABLE && dsc->src_type != LV_IMAGE_SRC_FILE) {
        return LV_RESULT_INVALID; // symbols are drawn as text
    }
    auto* img = static_cast<BinImage*>(lv_malloc_zeroed(sizeof(BinImage)));
    if (img == nullptr) {
        LV_LOG_WARN("Out of memory");
        return LV_RESULT_INVALID;
    }
    // Attached before opening, so that the close callback finds and frees it if the open fails.
    dsc->user_data = img;
    return dsc->src_type == LV_IMAGE_SRC_VARIABLE ? open_variable(dsc, img) : open_file(dsc, img);
}

lv_result_t lv_bin_decoder_get_area(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc,
                                    const lv_area_t* full_area, lv_area_t* decoded_area) {
    (void)decoder;
    auto* img = static_cast<BinImage*>(dsc->user_data);
    const lv_image_header_t& h = dsc->header;
    // Only a file kept open for reading line by line.
    if (img == nullptr || dsc->file.drv == nullptr || img->owned != nullptr || full_area->x1 < 0 ||
        full_area->y1 < 0 || full_area->x2 >= static_cast<int32_t>(h.w) ||
        full_area->y2 >= static_cast<int32_t>(h.h) || full_area->x1 > full_area->x2) {
        return LV_RESULT_INVALID;
    }
    // The first call starts at the top of the area and later ones go one row down: rows 3 to 5 are
    // delivered as 3, 4, 5, and the fourth call reports LV_RESULT_INVALID.
    int32_t y = decoded_area->y1 == LV_COORD_MIN ? full_area->y1 : decoded_area->y1 + 1;
    if (y > full_area->y2) {
        return LV_RESULT_INVALID;
    }
    auto cf = graphics::image_format(h.cf);
    auto w = static_cast<uint32_t>(lv_area_get_width(full_area));
    if (img->line == nullptr || img->line->header.w != w) {
        // Destroy accepts null, so the first call and a change of width share this path.
        lv_draw_buf_destroy(img->line);
        img->line = lv_draw_buf_create(w, 1, cf, 0);
        if (img->line == nullptr) {
            LV_LOG_WARN("Out of memory");
            return LV_RESULT_INVALID;
        }
    }
    uint32_t bytes_pp = lv_color_format_get_bpp(cf) / 8;
    // Offset of the first wanted pixel: for RGB565 with stride 20, row 3 and column 2 it is 12 +
    // 60 + 4 = 76.
    uint32_t pos = kHeaderSize + static_cast<uint32_t>(y) * h.stride +
                   static_cast<uint32_t>(full_area->x1) * bytes_pp;
    if (!read_at(&dsc->file, pos, img->line->data, w * bytes_pp)) {
        LV_LOG_WARN("Read file failed");
        return LV_RESULT_INVALID;
    }
    *decoded_area = lv_area_t{full_area->x1, y, full_area->x2, y};
    // The next call may overwrite or replace this buffer, so a line must be used before asking for
    // another.
    dsc->decoded = img->line;
    return LV_RESULT_OK;
}

// Also runs after a failed open, so each part may be missing. The borrowed view needs no release.
void lv_bin_decoder_close(lv_image_decoder_t* decoder, lv_image_decoder_dsc_t* dsc) {
    (void)decoder;
    auto* img = static_cast<BinImage*>(dsc->user_data);
    if (dsc->file.drv != nullptr) {
        lv_fs_close(&dsc->file);
    }
    if (img != nullptr) {
        lv_draw_buf_destroy(img->owned);
        lv_draw_buf_destroy(img->line);
        lv_free(img);
    }
    dsc->user_data = nullptr;
}

} // extern "C"
