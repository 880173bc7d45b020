#include "platform/mapping_hints.h"

namespace tv::platform {

// Windows maps the pages as they are touched; the hints change nothing.
void prefault_for_writing(std::span<std::uint8_t>) {}
void prefault_for_reading(std::span<const std::uint8_t>) {}

}  // namespace tv::platform
