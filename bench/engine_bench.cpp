// Drives the install engine against a running reference server, the way the
// install orchestration does: the channel record, the signed manifest, an
// object fetcher, then install_build. Prints one JSON line with the summary
// and the time at which each phase began.
//
//   engine_bench --api http://127.0.0.1:PORT --dir <game dir> [--channel release] [--verify]
#include <chrono>
#include <cstdio>
#include <map>
#include <string>

#include "api/api_client.h"
#include "api/requests.h"
#include "install/engine/engine.h"
#include "install/fetcher.h"
#include "install/manifest.h"
#include "util/json.h"

using namespace tv;

namespace {

int die(const Error& e) {
  std::fprintf(stderr, "Error: %s\n", e.report().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  std::string api_base, dir, channel = "release";
  bool verify = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--verify") {
      verify = true;
    } else if (i + 1 < argc && a == "--api") {
      api_base = argv[++i];
    } else if (i + 1 < argc && a == "--dir") {
      dir = argv[++i];
    } else if (i + 1 < argc && a == "--channel") {
      channel = argv[++i];
    } else {
      std::fprintf(stderr, "usage: engine_bench --api <base> --dir <game dir> [--channel <name>] [--verify]\n");
      return 2;
    }
  }
  if (api_base.empty() || dir.empty()) {
    std::fprintf(stderr, "usage: engine_bench --api <base> --dir <game dir> [--channel <name>] [--verify]\n");
    return 2;
  }

  ApiClient api{api_base, std::nullopt, HttpClient::create(), Environment::production};
  auto ch = fetch_channel(api, channel);
  if (!ch) return die(ch.error());
  auto response = open_download(api, ch->manifest, ch->dlToken);
  if (!response) return die(response.error());
  auto body = response->read_all();
  if (!body) return die(body.error());
  auto envelope = parse_envelope(*body);
  if (!envelope) return die(envelope.error());
  auto manifest = verify_manifest(*envelope);
  if (!manifest) return die(manifest.error());

  auto fetcher = create_object_fetcher(api, channel, ch->manifest, ch->dlToken);
  auto control = std::make_shared<InstallControl>();
  auto start = std::chrono::steady_clock::now();
  std::map<std::string, double> phase_start;
  std::uint64_t reports = 0;
  auto summary = install_build(
      dir, *manifest, verify, control,
      [&](const InstallProgress& p) {
        ++reports;
        std::string phase(phase_name(p.phase));
        if (!phase_start.contains(phase))
          phase_start[phase] = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      },
      make_fetch_function(fetcher));
  if (!summary) return die(summary.error());

  json::Object phases;
  for (auto& [name, t] : phase_start) phases.emplace_back(name, json::Value::from_double(t));
  json::Value out = json::Value::object({
      {"build", summary->build},
      {"totalBytes", [&] {
         std::uint64_t n = 0;
         for (auto& f : manifest->files) n += f.size;
         return json::Value(n);
       }()},
      {"files", json::Value(static_cast<std::uint64_t>(manifest->files.size()))},
      {"changedFiles", json::Value(summary->changed_files)},
      {"downloadedBytes", json::Value(summary->downloaded_bytes)},
      {"reusedBytes", json::Value(summary->reused_bytes)},
      {"seconds", json::Value::from_double(summary->seconds)},
      {"reports", json::Value(reports)},
      {"phaseStart", json::Value(std::move(phases))},
  });
  std::printf("%s\n", json::write_compact(out).c_str());
  return 0;
}
