// Helpers shared by the tests: throw-away folders, environment overrides and
// small file utilities.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tv::testing {

// A fresh folder under the system's temporary folder, removed with everything
// in it when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Sets (or with nullopt, unsets) an environment variable for the lifetime of
// the object and restores the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

#ifndef _WIN32
// Sets the process's file-mode creation mask for the lifetime of the object.
class ScopedUmask {
 public:
  explicit ScopedUmask(unsigned mask);
  ~ScopedUmask();
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  unsigned old_;
};

// The permission bits of a file (the low nine bits of its mode).
unsigned permission_bits(const std::filesystem::path& p);
#endif

void write_file(const std::filesystem::path& p, std::string_view content);
// Writes the file and puts its last-write time back exactly as it was
// (std::filesystem keeps only whole seconds of it on Windows).
void rewrite_keeping_time(const std::filesystem::path& p, std::string_view content);

// `n` incompressible bytes, the same for the same seed.
std::string random_bytes(std::size_t n, std::uint64_t seed);

// Every entry below a folder by its "/"-separated relative path: files with
// their content, folders as "<dir>", links as "-> target" (never followed).
// Empty when the folder does not exist.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root);
std::string read_file(const std::filesystem::path& p);

// One run of the Windows tests' stand-in program (core/tests/windows) as it
// records itself in its log: arguments, working folder, environment entries
// ("NAME=value") and any other lines.
struct StandinRun {
  std::vector<std::string> args;
  std::string cwd;
  std::vector<std::string> env;
  std::vector<std::string> other;
  // The value of an environment entry; the name as written.
  std::optional<std::string> var(std::string_view name) const;
};
// The runs in a stand-in log, in order; none when the log does not exist.
std::vector<StandinRun> read_standin_log(const std::filesystem::path& log);

// The source and build folders, from the test's environment (set by CMake).
std::filesystem::path source_dir();
std::filesystem::path binary_dir();

}  // namespace tv::testing
