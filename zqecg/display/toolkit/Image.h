#pragma once
// Image resources shipped inside the kit: PNG bytes compiled into the library, found by name
// ("ZQEcgResource.bundle/circle"). A canvas decodes the PNG when it draws it.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace zq::ui {

class Image {
public:
    Image(std::string name, std::span<const std::uint8_t> png);

    // The kit's image of that name, or null (logged) when the kit ships none.
    static std::shared_ptr<const Image> imageNamed(std::string_view name);

    const std::string& name() const { return name_; }
    std::span<const std::uint8_t> png() const { return png_; }
    // Pixel size from the PNG header (0 x 0 when the bytes are no PNG).
    int pixelWidth() const { return width_; }
    int pixelHeight() const { return height_; }

private:
    std::string name_;
    std::span<const std::uint8_t> png_;
    int width_ = 0;
    int height_ = 0;
};

}  // namespace zq::ui
