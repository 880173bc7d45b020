// The shell's Platform on Linux: /proc for the process's own start, execv
// for a restart, and the XDG folders as GLib reads them.
#include <glib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "core.h"

namespace shell {

namespace fs = std::filesystem;

namespace {

class LinuxPlatform final : public Platform {
 public:
  std::vector<std::string> own_arguments() override {
    // /proc/self/cmdline holds the arguments as the process was started.
    std::vector<std::string> args;
    FILE* f = std::fopen("/proc/self/cmdline", "rb");
    if (!f) return args;
    std::string cur;
    for (int c; (c = std::fgetc(f)) != EOF;) {
      if (c == 0) args.push_back(std::exchange(cur, {}));
      else cur.push_back(static_cast<char>(c));
    }
    std::fclose(f);
    return args;
  }

  std::string own_executable() override {
    char exe[4096];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    return n > 0 ? std::string(exe, static_cast<std::size_t>(n)) : std::string();
  }

  std::string restart(const std::string& executable, const std::vector<std::string>& args) override {
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (std::string& a : copy) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Once a self-update has renamed a new file over it, /proc/self/exe
    // still names the old one: the path as it was at start is the new one.
    ::execv(executable.empty() ? "/proc/self/exe" : executable.c_str(), argv.data());
    return fmt::format("cannot restart the program: {}", std::strerror(errno));
  }

  [[noreturn]] void exit(int status) override { ::_exit(status); }

  std::expected<fs::path, std::string> known_directory(std::string_view name, const std::string& app) override {
    auto special = [](GUserDirectory d) -> std::expected<fs::path, std::string> {
      const char* dir = g_get_user_special_dir(d);
      if (!dir) return std::unexpected("the directory is not set on this desktop");
      return fs::path(dir);
    };
    if (name == "home") return fs::path(g_get_home_dir());
    if (name == "config") return fs::path(g_get_user_config_dir());
    if (name == "data" || name == "local_data") return fs::path(g_get_user_data_dir());
    if (name == "cache") return fs::path(g_get_user_cache_dir());
    if (name == "temp") return fs::path(g_get_tmp_dir());
    if (name == "runtime") return fs::path(g_get_user_runtime_dir());
    if (name == "app_config") return fs::path(g_get_user_config_dir()) / app;
    if (name == "app_data" || name == "app_local_data") return fs::path(g_get_user_data_dir()) / app;
    if (name == "app_cache") return fs::path(g_get_user_cache_dir()) / app;
    if (name == "desktop") return special(G_USER_DIRECTORY_DESKTOP);
    if (name == "document") return special(G_USER_DIRECTORY_DOCUMENTS);
    if (name == "download") return special(G_USER_DIRECTORY_DOWNLOAD);
    if (name == "picture") return special(G_USER_DIRECTORY_PICTURES);
    if (name == "video") return special(G_USER_DIRECTORY_VIDEOS);
    if (name == "audio") return special(G_USER_DIRECTORY_MUSIC);
    if (name == "executable") return fs::path(own_executable()).parent_path();
    return std::unexpected(fmt::format("unknown directory `{}`", name));
  }
};

}  // namespace

std::unique_ptr<Platform> make_platform() { return std::make_unique<LinuxPlatform>(); }

}  // namespace shell
