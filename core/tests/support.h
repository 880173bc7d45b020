// Helpers of the end-to-end tests: running the real programs, the reference
// server on ports of its own, and small file trees.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"
#include "testing/test_support.h"
#include "util/json.h"

namespace tv::e2e {

namespace fs = std::filesystem;
using platform::current_environment;
using platform::EnvBlock;
using namespace std::chrono_literals;

// The programs under test, from the environment CMake gives the tests.
fs::path cli_program();
fs::path devserver_program();

struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// A child whose stdout and stderr go to files.
class Child {
 public:
  // Runs in `working_dir` when given, else in this process's.
  Child(const fs::path& program, const std::vector<std::string>& args, const EnvBlock& env, const fs::path& out_dir,
        const std::optional<fs::path>& working_dir = std::nullopt);
  Child(Child&&) noexcept;
  ~Child();

  int pid() const { return pid_; }
  void kill(int signal);
  // Waits at most `limit`; a child still running then is killed and the
  // test fails.
  RunResult wait(std::chrono::milliseconds limit = 120s);
  bool running();

 private:
  int pid_ = 0;
  bool reaped_ = false;
  int status_ = 0;
  fs::path out_, err_;
};

// Aims a test build of either program at the reference server that this
// test process runs (Devserver), or at an address where nothing listens
// while none runs: never at a server of another run on the built-in ports.
void aim_at_devserver(EnvBlock& env);

// An environment for the console program: a data folder of its own, no
// inherited THORNVALE_* variables, the test hooks cleared, aimed at the
// running reference server.
class CliEnv {
 public:
  explicit CliEnv(const fs::path& data_dir);
  EnvBlock block;
  std::optional<fs::path> working_dir;  // the program's; none: this process's
  void set(std::string_view name, std::optional<std::string_view> value) { platform::set_env_entry(block, name, value); }
};

// Runs tv-launcher-cli to its end.
RunResult run_cli(const std::vector<std::string>& args, const CliEnv& env, std::chrono::milliseconds limit = 120s);

// The reference server with both environments on free ports. While it runs,
// aim_at_devserver aims the programs at it. One at a time per test process.
class Devserver {
 public:
  // `config` is the JSON text of the server's configuration file.
  Devserver(const fs::path& dir, const std::string& config);
  ~Devserver();

  std::uint16_t port() const { return production_port_; }
  std::uint16_t staging_port() const { return staging_port_; }
  std::string base() const;  // the production origin
  std::string staging_base() const;
  // A control or API request on the production origin; the JSON reply.
  json::Value request(const std::string& method, const std::string& path, const std::string& body = "");
  // Points a channel of production at a build.
  void set_channel(const std::string& channel, const std::string& build);
  void set_faults(const std::string& faults_json);
  void clear_requests();
  // The logged requests whose path starts with `prefix`.
  // The server logs a request once it has answered it, so a client can see
  // the answer before the log does: this waits until `at_least` are there
  // (or a limit that only a hang reaches).
  std::vector<json::Value> requests(std::string_view prefix = "", std::size_t at_least = 0);

 private:
  std::optional<Child> child_;
  fs::path dir_;
  std::uint16_t production_port_ = 0, staging_port_ = 0;
};

// Aims this test process itself at `server` for the object's lifetime: an App
// made here, the updater's feed addresses and the sign-in page reach it.
class AimThisProcess {
 public:
  explicit AimThisProcess(const Devserver& server);

 private:
  testing::ScopedEnv production_, staging_;
};

// Runs the server's make-build and returns its one-line JSON report.
json::Value make_build(const fs::path& src, const fs::path& store, const std::string& build,
                       const std::vector<std::string>& from = {});

using testing::random_bytes;

using Tree = std::map<std::string, std::string>;  // "/"-separated path -> content
void write_tree(const fs::path& root, const Tree& tree);
// Every regular file below root, except those under the launcher's folder
// and the names in `skip`.
Tree read_tree(const fs::path& root, const std::vector<std::string>& skip = {".prereqs-done"});
// The paths whose content differs, so that a failure does not print whole
// game files.
std::vector<std::string> differences(const Tree& actual, const Tree& expected);

// An executable shell script.
void write_script(const fs::path& path, const std::string& body);

json::Value parse_json(const std::string& text);

// The account every server configuration of these tests knows, with a fixed
// token for token files.
inline constexpr std::string_view kAccountToken = "tok-e2e-fixed";

// A server configuration with one store, the account, automatic sign-in
// approval and the channel "release" at `build` in both environments.
std::string server_config(const fs::path& store, const std::string& build);

// A build for serve_builds: its files, and the builds it has patches from.
struct ServedBuild {
  std::string id;
  Tree tree;
  std::vector<std::string> from = {};
};
// The reference server over a store of `builds` made in `root` (the store
// is `root`/store), its channel "release" at `channel_build`.
std::unique_ptr<Devserver> serve_builds(const fs::path& root, const std::vector<ServedBuild>& builds,
                                        const std::string& channel_build);

// Runs the console under the sync probe, which logs each flush and rename to
// `log`.
void use_sync_probe(CliEnv& env, const fs::path& log);

}  // namespace tv::e2e
