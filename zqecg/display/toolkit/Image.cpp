/*
 * Finds PNG bytes by name and reads their pixel size straight from the header, without decoding
 * the picture.
 */
#include "zqecg/display/toolkit/Image.h"

#include "zqecg/display/resources/EmbeddedResources.h"
#include "zqecg/platform/Log.h"

namespace zq::ui {
namespace {

std::uint32_t bigEndian32(const std::uint8_t* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

}  // namespace

// Keeps a view of the bytes, not a copy, so they must outlive the image and its copies.
Image::Image(std::string name, std::span<const std::uint8_t> png) : name_(std::move(name)), png_(png) {
    static constexpr std::uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    // Signature, then the IHDR chunk: length, "IHDR", width, height.
    if (png_.size() >= 24 && std::equal(kSignature, kSignature + 8, png_.begin())) {
        // Width starts at byte 16, after the 8-byte signature, chunk length and chunk type; bytes
        // 00 00 01 2C give 300.
        width_ = static_cast<int>(bigEndian32(png_.data() + 16));
        height_ = static_cast<int>(bigEndian32(png_.data() + 20));
    }
}

std::shared_ptr<const Image> Image::imageNamed(std::string_view name) {
    auto bytes = resources::find(name);
    if (bytes.empty()) {
        log().error("image resource not found: {}", name);
        return nullptr;
    }
    return std::make_shared<const Image>(std::string(name), bytes);
}

}  // namespace zq::ui
