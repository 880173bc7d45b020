#include "testing/test_support.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#ifdef _WIN32
#include <process.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace tv::testing {

// Each name joins the process id and a random number. create_directory is false when the name
// exists, so a clash just tries again, up to 100 times before throwing. canonical resolves links
// in the temporary path.
TempDir::TempDir() {
  std::random_device rd;
  auto base = std::filesystem::temp_directory_path();
  for (int i = 0; i < 100; ++i) {
    auto p = base / ("tv-test-" + std::to_string(getpid()) + "-" + std::to_string(rd()));
    std::error_code ec;
    if (std::filesystem::create_directory(p, ec)) {
      path_ = std::filesystem::canonical(p);
      return;
    }
  }
  throw std::runtime_error("cannot make a temporary folder");
}

// Every error goes to ec, so the destructor never throws.
TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable first.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Symlinks are skipped so that a link's target outside the folder keeps its permissions.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

namespace {

#ifdef _WIN32
// The process environment itself, in UTF-16, where the launcher reads it.
std::wstring widen(const std::string& s) {
  // The first call, with no buffer, returns the length; the second fills the buffer.
  int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring w(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
  return w;
}

std::optional<std::string> get_env(const std::string& name) {
  std::wstring value(32768, L'\0');
  // Cleared first because an existing empty variable also returns 0. Only ERROR_ENVVAR_NOT_FOUND
  // means the variable is absent.
  SetLastError(ERROR_SUCCESS);
  DWORD n = GetEnvironmentVariableW(widen(name).c_str(), value.data(), static_cast<DWORD>(value.size()));
  if (n == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
  value.resize(n);
  int len = WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(len), '\0');
  WideCharToMultiByte(CP_UTF8, 0, value.data(), static_cast<int>(n), out.data(), len, nullptr, nullptr);
  return out;
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  // A null value deletes the variable.
  SetEnvironmentVariableW(widen(name).c_str(), value ? widen(*value).c_str() : nullptr);
}
#else
std::optional<std::string> get_env(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::optional<std::string>(v) : std::nullopt;
}

void put_env(const std::string& name, const std::optional<std::string>& value) {
  if (value)
    setenv(name.c_str(), value->c_str(), 1);
  else
    unsetenv(name.c_str());
}
#endif

}  // namespace

// The old value is read before the change. The destructor puts it back, or deletes the variable if
// it was unset. Two guards on one name must end in reverse order.
ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  old_ = get_env(name_);
  put_env(name_, value);
}

ScopedEnv::~ScopedEnv() { put_env(name_, old_); }

#ifndef _WIN32
// umask returns the previous mask, which is kept for the destructor.
ScopedUmask::ScopedUmask(unsigned mask) : old_(::umask(static_cast<mode_t>(mask))) {}
ScopedUmask::~ScopedUmask() { ::umask(static_cast<mode_t>(old_)); }

unsigned permission_bits(const std::filesystem::path& p) {
  // Only the read, write and execute bits of owner, group and others; setuid, setgid and sticky
  // are dropped.
  return static_cast<unsigned>(std::filesystem::status(p).permissions()) & 0777u;
}
#endif

// Creates missing parent folders and truncates. A failed open or write leaves the stream failed,
// so either throws.
void write_file(const std::filesystem::path& p, std::string_view content) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

// The content changes while the file's time reads as before. On Windows only the last-write time
// is saved and restored; elsewhere both access and modification times are.
void rewrite_keeping_time(const std::filesystem::path& p, std::string_view content) {
#ifdef _WIN32
  auto open = [&](DWORD access) {
    return CreateFileW(p.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  };
  FILETIME written;
  HANDLE h = open(FILE_READ_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE || !GetFileTime(h, nullptr, nullptr, &written))
    throw std::runtime_error("cannot read the time of " + p.string());
  // Closed before write_file opens the file again.
  CloseHandle(h);
  write_file(p, content);
  h = open(FILE_WRITE_ATTRIBUTES);
  if (h == INVALID_HANDLE_VALUE || !SetFileTime(h, nullptr, nullptr, &written))
    throw std::runtime_error("cannot set the time of " + p.string());
  CloseHandle(h);
#else
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) throw std::runtime_error("cannot read the time of " + p.string());
  write_file(p, content);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, p.c_str(), times, 0) != 0) throw std::runtime_error("cannot set the time of " + p.string());
#endif
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The same seed always gives the same bytes. Each 64-bit draw fills 8 bytes, lowest first; for n =
// 10, the second draw gives only its low 2 bytes.
std::string random_bytes(std::size_t n, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  for (std::size_t i = 0; i < n; i += 8) {
    std::uint64_t v = rng();
    for (std::size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

// Maps each generic relative path to file content, "<dir>", or "-> target" for a link. The
// iterator does not follow links, so targets are not read. A missing root gives an empty map.
std::map<std::string, std::string> snapshot_tree(const std::filesystem::path& root) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  if (!fs::exists(fs::symlink_status(root))) return out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    std::string rel = e.path().lexically_relative(root).generic_string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else
      out[rel] = e.is_directory() ? "<dir>" : read_file(e.path());
  }
  return out;
}

// The '=' must follow the name directly, so "FOO" does not match "FOOBAR=1". The first match wins,
// and "FOO=" gives an empty string.
std::optional<std::string> StandinRun::var(std::string_view name) const {
  for (const std::string& e : env)
    if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=') return e.substr(name.size() + 1);
  return std::nullopt;
}

// "end" closes a run and opens the next. The last record, unclosed, is dropped by pop_back, with
// any lines after the final "end". A missing log gives no runs. Unrecognised lines go to other.
std::vector<StandinRun> read_standin_log(const std::filesystem::path& log) {
  std::vector<StandinRun> out(1);
  std::ifstream in(log, std::ios::binary);
  for (std::string line; std::getline(in, line);) {
    if (line == "end") {
      out.emplace_back();
    } else if (line.starts_with("arg=")) {
      out.back().args.push_back(line.substr(4));
    } else if (line.starts_with("cwd=")) {
      out.back().cwd = line.substr(4);
    } else if (line.starts_with("env=")) {
      out.back().env.push_back(line.substr(4));
    } else {
      out.back().other.push_back(line);
    }
  }
  out.pop_back();
  return out;
}

// Falls back to the current folder when the variable is unset, as binary_dir falls back to the
// relative "build/dev".
std::filesystem::path source_dir() {
  const char* v = std::getenv("TV_SOURCE_DIR");
  return v ? v : ".";
}

std::filesystem::path binary_dir() {
  const char* v = std::getenv("TV_BINARY_DIR");
  return v ? v : "build/dev";
}

}  // namespace tv::testing
