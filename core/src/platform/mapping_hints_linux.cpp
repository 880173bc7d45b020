/*
 * Turns the prefault hints into madvise calls asking the kernel to populate a range's pages ahead
 * of use. Where the headers lack the populate advice the hints compile to nothing, and madvise
 * failures are ignored.
 */
#include "platform/mapping_hints.h"

#include <cstdint>

#include <sys/mman.h>
#include <unistd.h>

namespace tv::platform {

namespace {
// madvise wants a start on a page boundary.
void advise(const std::uint8_t* data, std::size_t size, int advice) {
  if (size == 0) return;
  auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
  // Masking rounds the start down to its page, e.g. with 4096-byte pages 0x1234 becomes 0x1000;
  // the length is measured from there.
  auto start = reinterpret_cast<std::uintptr_t>(data) & ~(page - 1);
  auto end = reinterpret_cast<std::uintptr_t>(data) + size;
  (void)::madvise(reinterpret_cast<void*>(start), end - start, advice);
}
}  // namespace

void prefault_for_writing(std::span<std::uint8_t> range) {
#ifdef MADV_POPULATE_WRITE
  advise(range.data(), range.size(), MADV_POPULATE_WRITE);
#else
  (void)range;
#endif
}

void prefault_for_reading(std::span<const std::uint8_t> range) {
#ifdef MADV_POPULATE_READ
  advise(range.data(), range.size(), MADV_POPULATE_READ);
#else
  (void)range;
#endif
}

}  // namespace tv::platform
