// Small helpers shared by the reference server's commands.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "util/codec.h"
#include "util/error.h"

namespace tv::devserver {

// The whole content of a file; errors as "read {path}" over the system error.
Result<std::string> read_whole_file(const std::filesystem::path& path);
// The same into `out`, whose memory is reused (workers reuse one buffer for
// many large files).
Result<void> read_whole_file_into(const std::filesystem::path& path, std::string& out);

// Writes through a sibling temporary file that is renamed over the target, so
// that a reader never sees half an object. Creates missing parent folders.
// Safe to call from several threads for different targets.
Result<void> write_file_replacing(const std::filesystem::path& path, std::string_view bytes);

// `n` bytes from the system's random generator, as base64url text.
std::string random_token(std::size_t n);

// Build identifiers end up in object keys and file names, so only a plain
// set of characters is accepted: letters, digits, ".", "_" and "-", not
// starting with ".".
bool is_valid_build_id(std::string_view id);

// The milliseconds since 1970 on the wall clock.
std::int64_t unix_millis();

}  // namespace tv::devserver
