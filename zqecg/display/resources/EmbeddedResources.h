#pragma once
// The kit's image resources, compiled into the library ("ZQEcgResource.bundle/...").
#include <cstdint>
#include <span>
#include <string_view>

namespace zq::ui::resources {

// The bytes of the resource of that name; empty when there is none.
std::span<const std::uint8_t> find(std::string_view name);

}  // namespace zq::ui::resources
