// PNG encoding and decoding of 8-bit RGBA images through libpng.
//
// Thread safety: pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace window_context::linux_layer {

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels;  // width * height * 4 bytes, rows top to bottom
};

// The PNG file of the image; nothing when the image is empty or malformed.
std::optional<std::string> EncodePNG(const RgbaImage& image);
// The image of a PNG file; nothing when it does not decode.
std::optional<RgbaImage> DecodePNG(std::string_view png);

}  // namespace window_context::linux_layer
