// What the build embeds into the window program: the page's asset table and
// the window's icons (both generated sources).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "shell/config.h"

namespace tv::gui {

shell::AssetTable page_assets();
// 32, 128 and 256 pixels square, as PNG.
std::vector<std::span<const std::uint8_t>> window_icons();

}  // namespace tv::gui
