/*
 * Support for the end-to-end tests. It finds the programs under test through environment variables
 * and starts child processes whose stdout and stderr go to files. It starts the reference server
 * on ports the system picks and keeps its origins in process-wide state, so that each CliEnv built
 * later aims its child at that server. It also writes, reads and compares file trees. Only one
 * Devserver may exist at a time, and a CliEnv points at the server that is running when the CliEnv
 * is constructed, or at a dead port when none is.
 */
#include "support.h"

#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <httplib.h>

#include "config/origins.h"

extern char** environ;

namespace tv::e2e {

namespace {

// Throws when the variable is unset, since every path to a program under test comes from the test
// runner's environment.
fs::path from_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw std::runtime_error(std::string(name) + " is not set; run the test through ctest");
  return v;
}

}  // namespace

fs::path cli_program() { return from_env("TV_CLI"); }
fs::path devserver_program() { return from_env("TV_DEVSERVER"); }

// The child's stdin reads /dev/null, and stdout and stderr truncate files in out_dir. Every
// descriptor from 3 up is closed, so the child inherits none of the test's open files or sockets.
// The folder changes only when working_dir is given. posix_spawn returns its error number rather
// than setting errno, hence strerror(rc).
Child::Child(const fs::path& program, const std::vector<std::string>& args, const EnvBlock& env,
             const fs::path& out_dir, const std::optional<fs::path>& working_dir)
    : out_(out_dir / "stdout"), err_(out_dir / "stderr") {
  fs::create_directories(out_dir);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (working_dir) posix_spawn_file_actions_addchdir_np(&fa, working_dir->c_str());
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv, envp;
  for (auto& s : argv_s) argv.push_back(s.data());
  argv.push_back(nullptr);
  // A mutable copy, because posix_spawn takes non-const char* entries, and the strings must
  // outlive the spawn call.
  std::vector<std::string> env_s = env;
  for (auto& s : env_s) envp.push_back(s.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + program.string() + ": " + std::strerror(rc));
  pid_ = pid;
}

// The source is left with pid 0 and marked reaped, so its destructor neither signals nor waits.
Child::Child(Child&& o) noexcept
    : pid_(o.pid_), reaped_(o.reaped_), status_(o.status_), out_(std::move(o.out_)), err_(std::move(o.err_)) {
  o.pid_ = 0;
  o.reaped_ = true;
}

// An unreaped child is killed and reaped here, so no stray process or zombie outlives the test
// that started it.
Child::~Child() {
  if (pid_ && !reaped_) {
    ::kill(pid_, SIGKILL);
    waitpid(pid_, &status_, 0);
  }
}

void Child::kill(int signal) {
  if (pid_ && !reaped_) ::kill(pid_, signal);
}

// Polls without blocking. Once waitpid returns the pid, status_ holds the exit status and every
// later call returns false without waiting again.
bool Child::running() {
  if (reaped_) return false;
  pid_t r = waitpid(pid_, &status_, WNOHANG);
  if (r == pid_) reaped_ = true;
  return !reaped_;
}

// Polls every 2 ms. Past the limit it records a test failure, then kills and reaps the child. The
// code is the exit status, or 128 plus the signal number as shells report it (SIGKILL, 9, gives
// 137). Both output files are read after the child has ended.
RunResult Child::wait(std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() > until) {
      ADD_FAILURE() << "child " << pid_ << " still running after " << limit.count() << " ms";
      ::kill(pid_, SIGKILL);
      waitpid(pid_, &status_, 0);
      reaped_ = true;
      break;
    }
    std::this_thread::sleep_for(2ms);
  }
  RunResult r;
  r.code = WIFEXITED(status_) ? WEXITSTATUS(status_) : 128 + WTERMSIG(status_);
  r.out = testing::read_file(out_);
  r.err = testing::read_file(err_);
  return r;
}

namespace {

// The origins of the reference server this process runs, if one runs.
std::mutex origins_mutex;
// The production and staging base URLs of the live Devserver. They are set last in its constructor
// and cleared first in its destructor.
std::optional<std::pair<std::string, std::string>> running_origins;

}  // namespace

// Sets both test-server variables in env, to the running server or, without one, to a port where a
// request fails at once.
void aim_at_devserver(EnvBlock& env) {
  std::lock_guard lock(origins_mutex);
  // Port 9 (discard): nothing listens there, so a request fails at once.
  const auto [production, staging] =
      running_origins.value_or(std::pair<std::string, std::string>("http://127.0.0.1:9", "http://127.0.0.1:9"));
  platform::set_env_entry(env, test_server_variable(Environment::production), production);
  platform::set_env_entry(env, test_server_variable(Environment::staging), staging);
}

// Starts from this process's environment and drops every THORNVALE_ variable, so the caller's own
// settings never reach the child.
CliEnv::CliEnv(const fs::path& data_dir) : block(current_environment()) {
  std::erase_if(block, [](const std::string& e) { return e.starts_with("THORNVALE_"); });
  set("THORNVALE_DATA_DIR", data_dir.string());
  aim_at_devserver(block);
}

// The pid and a call counter give each run its own output folder. The inner scope ends the Child
// before its folder is removed, and a failed removal is ignored.
RunResult run_cli(const std::vector<std::string>& args, const CliEnv& env, std::chrono::milliseconds limit) {
  static int counter = 0;
  fs::path out = fs::temp_directory_path() / ("tv-e2e-out-" + std::to_string(::getpid()) + "-" + std::to_string(counter++));
  RunResult r;
  {
    Child c(cli_program(), args, env.block, out, env.working_dir);
    r = c.wait(limit);
  }
  std::error_code ec;
  fs::remove_all(out, ec);
  return r;
}

// Ports that the system picks, never the built-in ones: a server of another
// run on the same port would not fail to start (the listener allows the
// port to be shared) but quietly split the connections with ours.
Devserver::Devserver(const fs::path& dir, const std::string& config) : dir_(dir) {
  {
    std::lock_guard lock(origins_mutex);
    if (running_origins) throw std::runtime_error("a reference server runs already in this test");
  }
  fs::create_directories(dir);
  testing::write_file(dir / "config.json", config);
  fs::remove(dir / "ports.json");
  child_.emplace(devserver_program(),
                 std::vector<std::string>{"serve", "--config", (dir / "config.json").string(), "--production-port",
                                          "0", "--staging-port", "0", "--port-file", (dir / "ports.json").string()},
                 current_environment(), dir / "log");
  // Limits that only a hang reaches, also under the sanitizers on two busy cores.
  auto until = std::chrono::steady_clock::now() + 120s;
  // The file can exist before it is written, so an empty file counts as not yet started.
  while (!fs::exists(dir / "ports.json") || fs::file_size(dir / "ports.json") == 0) {
    // A server that exits or never writes its ports makes construction throw, with its stderr in
    // the message.
    if (!child_->running() || std::chrono::steady_clock::now() > until) {
      auto r = child_->wait(1s);
      throw std::runtime_error("the reference server did not start: " + r.err);
    }
    std::this_thread::sleep_for(5ms);
  }
  const json::Value ports = parse_json(testing::read_file(dir / "ports.json"));
  auto port = [&](const char* name) {
    return static_cast<std::uint16_t>(std::stoul(ports.find(name)->as_number().text));
  };
  production_port_ = port("production");
  staging_port_ = port("staging");
  // The origins are recorded only after both ports are known, so no CliEnv aims at a half-started
  // server.
  std::lock_guard lock(origins_mutex);
  running_origins.emplace(base(), staging_base());
}

// The origins are cleared before the server stops, so a CliEnv made from now on points at the dead
// port instead.
Devserver::~Devserver() {
  {
    std::lock_guard lock(origins_mutex);
    running_origins.reset();
  }
  if (child_) {
    child_->kill(SIGTERM);
    child_->wait();
  }
}

std::string Devserver::base() const { return "http://127.0.0.1:" + std::to_string(production_port_); }
std::string Devserver::staging_base() const { return "http://127.0.0.1:" + std::to_string(staging_port_); }

// Any method other than GET or DELETE is sent as a POST with a JSON body. No connection, or a
// status of 400 or above, throws, and every answer must parse as JSON.
json::Value Devserver::request(const std::string& method, const std::string& path, const std::string& body) {
  httplib::Client c("127.0.0.1", production_port_);
  httplib::Result res = method == "GET"      ? c.Get(path.c_str())
                        : method == "DELETE" ? c.Delete(path.c_str())
                                             : c.Post(path.c_str(), body, "application/json");
  if (!res) throw std::runtime_error("devserver request failed: " + path);
  if (res->status >= 400) throw std::runtime_error("devserver answered " + std::to_string(res->status) + ": " + res->body);
  return parse_json(res->body);
}

void Devserver::set_channel(const std::string& channel, const std::string& build) {
  request("POST", "/_control/channels",
          json::write_compact(json::Value::object({{"channel", channel}, {"build", build}})));
}

void Devserver::set_faults(const std::string& faults_json) { request("POST", "/_control/faults", faults_json); }

void Devserver::clear_requests() { request("DELETE", "/_control/requests"); }

// Rereads the whole log every 10 ms until at least at_least entries have paths under prefix. After
// 60 s it returns what it has, which may be fewer.
std::vector<json::Value> Devserver::requests(std::string_view prefix, std::size_t at_least) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  for (;;) {
    std::vector<json::Value> out;
    json::Value log = request("GET", "/_control/requests");
    for (const json::Value& r : log.find("requests")->as_array()) {
      if (r.find("path")->as_string().starts_with(prefix)) out.push_back(r);
    }
    if (out.size() >= at_least || std::chrono::steady_clock::now() > until) return out;
    std::this_thread::sleep_for(10ms);
  }
}

// Pairs each test-server variable name with this server's base URL for the matching environment.
AimThisProcess::AimThisProcess(const Devserver& server)
    : production_(std::string(test_server_variable(Environment::production)), server.base()),
      staging_(std::string(test_server_variable(Environment::staging)), server.staging_base()) {}

// Runs make-build with four jobs and one --from per earlier build. Its output goes to a folder
// beside the store, named for the build. A nonzero exit throws with stderr, and stdout is parsed
// as JSON.
json::Value make_build(const fs::path& src, const fs::path& store, const std::string& build,
                       const std::vector<std::string>& from) {
  std::vector<std::string> args{"make-build", "--src", src.string(), "--store", store.string(), "--build", build,
                                "--jobs", "4"};
  for (const auto& f : from) {
    args.push_back("--from");
    args.push_back(f);
  }
  fs::path out = store.parent_path() / ("make-build-" + build);
  Child c(devserver_program(), args, current_environment(), out);
  RunResult r = c.wait(120s);
  if (r.code != 0) throw std::runtime_error("make-build " + build + " failed: " + r.err);
  return parse_json(r.out);
}

void write_tree(const fs::path& root, const Tree& tree) {
  for (const auto& [path, content] : tree) testing::write_file(root / path, content);
}

// A missing root gives an empty tree. .thornvale and everything below it are skipped without
// descending. Only regular files count, keyed by relative paths with '/' and filtered by exact
// match against skip.
Tree read_tree(const fs::path& root, const std::vector<std::string>& skip) {
  Tree out;
  if (!fs::exists(root)) return out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).generic_string();
    if (rel == ".thornvale" || rel.starts_with(".thornvale/")) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    if (std::find(skip.begin(), skip.end(), rel) != skip.end()) continue;
    out[rel] = testing::read_file(it->path());
  }
  return out;
}

// A changed or extra path is listed as is, and a path only in expected gets " (missing)". Actual
// {a:"1", b:"2"} against expected {a:"1", c:"3"} gives ["b", "c (missing)"].
std::vector<std::string> differences(const Tree& actual, const Tree& expected) {
  std::vector<std::string> out;
  for (const auto& [path, content] : actual)
    if (!expected.contains(path) || expected.at(path) != content) out.push_back(path);
  for (const auto& [path, content] : expected)
    if (!actual.contains(path)) out.push_back(path + " (missing)");
  return out;
}

// Prepends a /bin/sh line and makes the file executable for everyone.
void write_script(const fs::path& path, const std::string& body) {
  testing::write_file(path, "#!/bin/sh\n" + body);
  ::chmod(path.c_str(), 0755);
}

// One verified account holding kAccountToken, sign-ins approved automatically, and both
// environments with a single "release" channel at the given build.
std::string server_config(const fs::path& store, const std::string& build) {
  auto channels = json::Value(json::Array{json::Value::object({{"channel", "release"}, {"build", build}})});
  return json::write_indented(json::Value::object({
      {"store", store.string()},
      {"accounts", json::Value(json::Array{json::Value::object({
                       {"id", "acc-1"},
                       {"email", "player@example.test"},
                       {"displayName", "Player One"},
                       {"verified", true},
                       {"token", std::string(kAccountToken)},
                   })})},
      {"signin", json::Value::object({{"autoApprove", true}})},
      {"environments", json::Value::object({
                           {"production", json::Value::object({{"channels", channels}})},
                           {"staging", json::Value::object({{"channels", channels}})},
                       })},
  }));
}

// Throws with the offending text and the parser's report, so a bad reply shows in the test output.
json::Value parse_json(const std::string& text) {
  auto v = json::parse(text);
  if (!v) throw std::runtime_error("not JSON: " + text + ": " + v.error().report());
  return std::move(*v);
}

// Builds are written and made in the order given, all into one store, so a build's from list can
// name builds made before it. The server starts with "release" at channel_build.
std::unique_ptr<Devserver> serve_builds(const fs::path& root, const std::vector<ServedBuild>& builds,
                                        const std::string& channel_build) {
  const fs::path store = root / "store";
  for (const ServedBuild& b : builds) {
    write_tree(root / "trees" / b.id, b.tree);
    make_build(root / "trees" / b.id, store, b.id, b.from);
  }
  return std::make_unique<Devserver>(root / "server", server_config(store, channel_build));
}

// The probe library is preloaded into the child. Its position ahead of the sanitizer runtime would
// trip the sanitizer's link-order check, so that check is turned off while any existing
// ASAN_OPTIONS are kept.
void use_sync_probe(CliEnv& env, const fs::path& log) {
  env.set("LD_PRELOAD", std::getenv("TV_SYNC_PROBE"));
  env.set("TV_SYNC_LOG", log.string());
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.set("ASAN_OPTIONS", std::string(asan ? asan : "") + ":verify_asan_link_order=0");
}

}  // namespace tv::e2e
