// thornvale-devserver: makes signed builds from folders and serves them, with
// the API, the sign-in site and the self-update feed, for tests and demos.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <limits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "common.h"
#include "config.h"
#include "install/manifest.h"
#include "make_build.h"
#include "server.h"
#include "util/json.h"

namespace tv::devserver {
namespace {

// Printed unchanged for --help, -h or help; the option names it lists are the ones each command
// passes to parse_args as known.
constexpr const char* kHelp = R"(thornvale-devserver: the reference Thornvale server, for tests and demos.

Usage:
  thornvale-devserver make-build --src <folder> --store <store> --build <id> [options]
  thornvale-devserver serve --config <config.json> [--production-port N] [--staging-port N]
                            [--port-file <file>]
  thornvale-devserver list-objects --manifest <envelope file> [--public-key <base64>]
  thornvale-devserver --help

make-build   Cuts every file under <folder> into content-defined chunks, stores each
             chunk once as "chunks/{first two hex}/{sha256}.zst", writes zstd patches
             against the same files of earlier builds, and writes the signed manifest
             to "manifests/{id}.json". Prints one JSON line: build, manifest,
             manifestSha256, totalBytes, files, chunks, newChunks, newChunkBytes,
             patches, seconds (also saved as "builds/{id}.json").
  --from <id>          an earlier build in the same store to patch against (repeatable)
  --key <pem>          Ed25519 signing key (default: tools/devserver/keys/manifest-dev.pem)
  --kid <text>         key id written into the envelope (default: manifest-dev)
  --commit <text>      the manifest's commit (default: 0000000)
  --flavour <text>     the manifest's flavour (default: dev)
  --created <n>        the manifest's created time (default: now, seconds since 1970)
  --jobs <n>           worker threads (default: one per core)
  --level <n>          zstd level for chunks (default: 3)
  --patch-level <n>    zstd level for patches (default: 3)

serve        Serves both environments on 127.0.0.1: the API under "/v1", content
             objects under "/content/" (download token required), the sign-in page
             "/launcher/signin", the feed "/launcher/latest.json" and the test
             controls under "/_control/". See tools/devserver/README.md for the
             config file. Stops on SIGINT or SIGTERM.
  --production-port N  port for production (default: the config's, else 17100; 0 = any free)
  --staging-port N     port for staging (default: the config's, else 17200; 0 = any free)
  --port-file <file>   once listening, write {"production": N, "staging": N} there

list-objects Verifies a stored envelope with the manifest key and prints one line per
             object: "manifest <build> <files> <totalBytes>", then for each file
             "file <path> <size> <sha256>", its chunks "chunk <key> <sha256> <size>"
             and its patches "patch <key> <sha256> <size> <from>".
  --public-key <base64> Ed25519 key, standard base64 (default: the dev manifest key)
)";

// Misuse exits with 2, apart from report's 1 for runtime failures; callers return this value
// directly as the exit status.
int usage_error(const std::string& text) {
  std::fprintf(stderr, "Error: %s\n\nRun thornvale-devserver --help for the usage.\n", text.c_str());
  return 2;
}

// Runtime failures exit with 1 after printing the error's full report.
int report(const Error& e) {
  std::fprintf(stderr, "Error: %s\n", e.report().c_str());
  return 1;
}

// Options are "--name value" pairs; `multi` names may repeat.
struct Args {
  // Names are stored without the leading "--", in command-line order.
  std::vector<std::pair<std::string, std::string>> pairs;

  // The last occurrence wins: "--jobs 2 --jobs 4" gives "4"; an absent option gives an empty
  // optional.
  std::optional<std::string> get(std::string_view name) const {
    std::optional<std::string> out;
    for (const auto& [k, v] : pairs) {
      if (k == name) out = v;
    }
    return out;
  }
  // Every value of a repeatable option such as --from, in the order given.
  std::vector<std::string> all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : pairs) {
      if (k == name) out.push_back(v);
    }
    return out;
  }
};

// first is the index after the command word, 2 for every caller. Each argument must be "--" plus a
// known name followed by a value; a value is taken as it is even when it begins with "--", so
// "--kid --jobs" sets kid to "--jobs". A bare word or an option at the end without a value is an
// error.
Result<Args> parse_args(int argc, char** argv, int first, std::initializer_list<std::string_view> known) {
  Args a;
  for (int i = first; i < argc; ++i) {
    std::string_view name = argv[i];
    if (!name.starts_with("--") || std::find(known.begin(), known.end(), name.substr(2)) == known.end()) {
      return failf("unknown option {}", name);
    }
    if (i + 1 >= argc) return failf("{} needs a value", name);
    a.pairs.emplace_back(std::string(name.substr(2)), argv[++i]);
  }
  return a;
}

// stoll must consume the whole text and the result must fit T, so "12x" fails and "-1" fails for
// an unsigned type. Example: "70000" for uint16_t parses to 70000, is above 65535 and is refused.
// Every failure, including what stoll throws, ends in the same message.
template <typename T>
Result<T> number(const std::string& text, std::string_view what) {
  try {
    std::size_t used = 0;
    const long long v = std::stoll(text, &used);
    if (used != text.size() || v < static_cast<long long>(std::numeric_limits<T>::min()) ||
        v > static_cast<long long>(std::numeric_limits<T>::max())) {
      throw std::out_of_range(text);
    }
    return static_cast<T>(v);
  } catch (...) {
    return failf("{} must be a number in range, not {}", what, text);
  }
}

int cmd_make_build(int argc, char** argv) {
  auto args = parse_args(argc, argv, 2,
                         {"src", "store", "build", "from", "key", "kid", "commit", "flavour", "created", "jobs",
                          "level", "patch-level"});
  if (!args) return usage_error(args.error().message());
  BuildOptions o;
  auto src = args->get("src");
  auto store = args->get("store");
  auto build = args->get("build");
  if (!src || !store || !build) return usage_error("make-build needs --src, --store and --build");
  o.src = *src;
  o.store = *store;
  o.build = *build;
  o.from = args->all("from");
  o.key = args->get("key").value_or((default_keys_dir() / "manifest-dev.pem").string());
  if (auto v = args->get("kid")) o.kid = *v;
  if (auto v = args->get("commit")) o.commit = *v;
  if (auto v = args->get("flavour")) o.flavour = *v;
  // An absent option leaves the default and counts as success. The parse type comes from the
  // target field, unsigned for jobs and int for the levels; on a bad value it prints the usage
  // error and returns false, and the caller returns 2 itself because usage_error's result is
  // dropped here.
  auto num = [&](const char* name, auto& out) -> bool {
    auto v = args->get(name);
    if (!v) return true;
    auto n = number<std::remove_reference_t<decltype(out)>>(*v, std::string("--") + name);
    if (!n) {
      usage_error(n.error().message());
      return false;
    }
    out = *n;
    return true;
  };
  // o.created is an optional, so the number goes through a plain int64 first; left unset,
  // make_build uses the current time.
  std::int64_t created = 0;
  if (args->get("created")) {
    if (!num("created", created)) return 2;
    o.created = created;
  }
  // The first bad option stops the parsing.
  if (!num("jobs", o.jobs) || !num("level", o.chunk_level) || !num("patch-level", o.patch_level)) return 2;

  auto r = make_build(o);
  if (!r) return report(r.error());
  // The single JSON line is flushed at once so a script reading a pipe gets it.
  std::printf("%s\n", json::write_compact(to_json(*r)).c_str());
  std::fflush(stdout);
  return 0;
}

int cmd_list_objects(int argc, char** argv) {
  auto args = parse_args(argc, argv, 2, {"manifest", "public-key"});
  if (!args) return usage_error(args.error().message());
  auto path = args->get("manifest");
  if (!path) return usage_error("list-objects needs --manifest");
  auto text = read_whole_file(*path);
  if (!text) return report(text.error());
  auto env = parse_envelope(*text);
  if (!env) return report(env.error());
  // Without --public-key the one-argument verify_manifest is used.
  auto m = args->get("public-key") ? verify_manifest(*env, *args->get("public-key")) : verify_manifest(*env);
  if (!m) return report(m.error());
  std::uint64_t total = 0;
  // The total is summed before printing because the header line carries it ahead of the file
  // lines.
  for (const ManifestFile& f : m->files) total += f.size;
  std::printf("manifest %s %zu %llu\n", m->build.c_str(), m->files.size(), static_cast<unsigned long long>(total));
  for (const ManifestFile& f : m->files) {
    std::printf("file %s %llu %s\n", f.path.c_str(), static_cast<unsigned long long>(f.size), f.sha256.c_str());
    for (const ManifestChunk& c : f.chunks) {
      // The key is derived from the hash in the layout make-build writes, so the lines name the
      // store paths a client fetches.
      std::printf("chunk %s %s %llu\n", chunk_key(c.hash).c_str(), c.hash.c_str(),
                  static_cast<unsigned long long>(c.size));
    }
    for (const Patch& p : f.patches) {
      std::printf("patch %s %s %llu %s\n", p.key.c_str(), p.sha256.c_str(), static_cast<unsigned long long>(p.size),
                  p.from.c_str());
    }
  }
  return 0;
}

int cmd_serve(int argc, char** argv) {
  auto args = parse_args(argc, argv, 2, {"config", "production-port", "staging-port", "port-file"});
  if (!args) return usage_error(args.error().message());
  auto config_path = args->get("config");
  if (!config_path) return usage_error("serve needs --config");
  auto config = load_config(*config_path);
  if (!config) return report(config.error());

  // Signals are taken by sigwait below, never by a handler on a server thread.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // Threads inherit the signal mask, so blocking before any server thread is started leaves the
  // sigwait below as the only receiver of SIGINT and SIGTERM.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::vector<std::unique_ptr<EnvironmentServer>> servers;
  json::Value ports = json::Value::object({});
  for (EnvironmentConfig& env : config->environments) {
    std::optional<std::uint16_t> port;
    // The option name is the environment's name plus "-port"; parse_args knows only production and
    // staging, so other names cannot take one.
    if (auto v = args->get(env.name + "-port")) {
      auto n = number<std::uint16_t>(*v, "--" + env.name + "-port");
      if (!n) return usage_error(n.error().message());
      port = *n;
    }
    auto server = std::make_unique<EnvironmentServer>(std::move(env));
    // Binding happens here, before any serving thread starts; an absent port falls back to the
    // config's.
    auto bound = server->start(port);
    if (!bound) return report(bound.error());
    // The real bound port is recorded, which differs from the one asked when that was 0.
    ports.set(server->name(), static_cast<unsigned>(*bound));
    servers.push_back(std::move(server));
  }
  std::vector<std::thread> threads;
  // Each thread captures a reference to its unique_ptr; servers is not changed after this, so the
  // references stay valid.
  for (auto& s : servers) threads.emplace_back([&s] { s->run(); });
  for (auto& s : servers) {
    std::printf("%s http://127.0.0.1:%u\n", s->name().c_str(), static_cast<unsigned>(s->port()));
  }
  std::fflush(stdout);
  if (auto file = args->get("port-file")) {
    // Written only after every server is bound, so a harness that reads the file can connect. On
    // failure the servers are stopped and joined before exiting with 1.
    if (auto w = write_file_replacing(*file, json::write_compact(ports)); !w) {
      for (auto& s : servers) s->stop();
      for (auto& t : threads) t.join();
      return report(w.error());
    }
  }
  int sig = 0;
  sigwait(&stop_signals, &sig);
  for (auto& s : servers) s->stop();
  // A worker may still be writing a reply to a client that stopped reading
  // (a paused download) or waiting on a kept-alive connection; the server
  // holds nothing that needs them to finish, so it does not wait long.
  std::thread([] {
    std::this_thread::sleep_for(std::chrono::seconds(2));
    std::fflush(nullptr);
    std::_Exit(0);
  }).detach();
  for (auto& t : threads) t.join();
  return 0;
}

}  // namespace
}  // namespace tv::devserver

int main(int argc, char** argv) {
  using namespace tv::devserver;
  if (argc < 2) return usage_error("no command given");
  const std::string_view cmd = argv[1];
  if (cmd == "--help" || cmd == "-h" || cmd == "help") {
    std::fputs(kHelp, stdout);
    return 0;
  }
  if (cmd == "make-build") return cmd_make_build(argc, argv);
  if (cmd == "serve") return cmd_serve(argc, argv);
  if (cmd == "list-objects") return cmd_list_objects(argc, argv);
  return usage_error("unknown command " + std::string(cmd));
}
