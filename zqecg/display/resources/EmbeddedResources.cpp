#include "zqecg/display/resources/EmbeddedResources.h"

namespace zq::ui::resources {
namespace {

// The slider's thumb, drawn at build time by zqecg/display/thumb/draw_thumb.cpp.
constexpr std::uint8_t kCirclePng[] = {
#include "circle_png.inc"
};

}  // namespace

std::span<const std::uint8_t> find(std::string_view name) {
    if (name == "ZQEcgResource.bundle/circle" || name == "ZQEcgResource.bundle/circle.png") return kCirclePng;
    return {};
}

}  // namespace zq::ui::resources
