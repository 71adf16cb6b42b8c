// PNG pictures of frame buffers: L8 frames as 8-bit grey, RGB888 frames (blue, green, red in
// memory, as the graphics library keeps them) as 8-bit RGB. The reader takes what the writer
// and common tools write: 8-bit grey, grey + alpha, RGB or RGBA, not interlaced (alpha is kept
// beside the colour channels).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace frame_dump {

enum class Format { L8, RGB888 };

struct Picture {
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t channels = 0;       // 1 grey, 3 RGB
    std::vector<uint8_t> pixels; // rows top to bottom, channels per pixel, R G B order
    std::vector<uint8_t> alpha;  // one byte per pixel when the file had alpha, else empty
};

// The frame as a picture: stride is the buffer's bytes per row.
Picture from_frame(const uint8_t* frame, uint32_t width, uint32_t height, uint32_t stride,
                   Format format);
// Encodes a picture as PNG bytes.
std::vector<uint8_t> encode_png(const Picture& picture);
// Writes a frame buffer as a PNG file; false with a reason in error when it cannot.
bool write_png(const std::string& path, const uint8_t* frame, uint32_t width, uint32_t height,
               uint32_t stride, Format format, std::string* error);
// Reads a PNG file; false with a reason in error when the file is not one this reader takes.
bool read_png(const std::string& path, Picture* picture, std::string* error);
bool decode_png(const std::vector<uint8_t>& bytes, Picture* picture, std::string* error);

} // namespace frame_dump
