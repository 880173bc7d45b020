// Hints about the pages of a file mapping that a caller is about to use, so
// that the page faults happen ahead of time, on another thread, rather than
// one at a time in the thread that touches them.
#pragma once

#include <cstdint>
#include <span>

namespace tv::platform {

// Maps the pages of `range` (part of a writable file mapping) for writing
// now. Only a hint: nothing fails, and where the system cannot do it nothing
// happens. The pages count as written: hint only what will be written soon.
void prefault_for_writing(std::span<std::uint8_t> range);
// Maps the pages of `range` (part of a file mapping) for reading now.
void prefault_for_reading(std::span<const std::uint8_t> range);

}  // namespace tv::platform
