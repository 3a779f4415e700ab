// The window icon: PNG bytes decoded to 8-bit RGBA.
#pragma once
#include <cstdint>
#include <optional>
#include <span>

#include "app/app.hpp"

namespace ostrafel::app {

// None when the bytes are not a PNG image that decodes.
std::optional<Icon> decode_icon(std::span<const std::uint8_t> png);

}  // namespace ostrafel::app
