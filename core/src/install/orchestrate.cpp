#include "install/orchestrate.h"

#include <future>
#include <limits>
#include <memory>

#include "api/requests.h"
#include "config/build_config.h"
#include "config/fs.h"
#include "install/fetcher.h"
#include "util/sha256.h"

namespace tv {

namespace {

// Sums of sizes from a manifest saturate: a sum that wrapped would let a
// build of impossible size pass the free-space rule.
std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

std::uint64_t total_size(const Manifest& m) {
  std::uint64_t total = 0;
  for (const ManifestFile& f : m.files) total = add_saturating(total, f.size);
  return total;
}

// The signed manifest's bytes. A transport failure, before the reply or in
// its body, names the content server as a failed object download does; a
// status answer keeps its own text.
Result<std::string> download_manifest(const ApiClient& api, const Channel& channel) {
  // Far above the manifest of any real build, which lists about 100 bytes
  // per chunk.
  constexpr std::uint64_t kMaxManifestBytes = std::uint64_t{256} << 20;
  auto body = [&]() -> Result<std::string> {
    TV_ASSIGN(HttpResponse response, open_download(api, channel.manifest, channel.dlToken));
    auto all = response.read_all(kMaxManifestBytes);
    // Past the bound: the HTTP client's text does not say of what.
    if (!all && !all.error().is(ErrorKind::Network))
      return fail(std::move(all).error().context("download {} failed", channel.manifest));
    return all;
  }();
  if (!body && body.error().is(ErrorKind::Network))
    return fail(content_server_unreachable(channel.manifest, std::move(body).error()));
  return body;
}

}  // namespace

json::Value summary_json(const InstallSummary& s) {
  return json::Value::object({
      {"build", s.build},
      {"changedFiles", s.changed_files},
      {"downloadedBytes", s.downloaded_bytes},
      {"reusedBytes", s.reused_bytes},
      {"seconds", json::Value::from_double(s.seconds)},
  });
}

std::string rewrite_manifest_address(std::string_view address, std::string_view channel_build,
                                     std::string_view requested) {
  std::string from = "/manifests/" + std::string(channel_build) + ".json";
  std::string to = "/manifests/" + std::string(requested) + ".json";
  std::string out;
  std::size_t pos = 0;
  for (std::size_t hit = address.find(from); hit != std::string_view::npos; hit = address.find(from, pos)) {
    out.append(address.substr(pos, hit - pos));
    out += to;
    pos = hit + from.size();
  }
  out.append(address.substr(pos));
  return out;
}

std::uint64_t free_space_needed(const Manifest& manifest, const InstallIndex& index) {
  std::uint64_t total = total_size(manifest);
  std::uint64_t missing = total;
  if (index.manifest) {
    std::uint64_t installed = total_size(*index.manifest);
    missing = total >= installed ? total - installed : 0;
  }
  return add_saturating(add_saturating(missing, total / 10), 536'870'912);
}

std::uint64_t free_space_message_gb(std::uint64_t total) {
  return add_saturating(total, total / 10) / 1'000'000'000 + 1;
}

Result<InstallSummary> install_channel_build(const ApiClient& api, Settings& settings,
                                             const std::filesystem::path& data_dir,
                                             const std::optional<std::string>& requested_build, bool verify,
                                             std::shared_ptr<InstallControl> control, ProgressFn progress,
                                             const OrchestrationHooks& hooks) {
  const std::filesystem::path game_dir = resolve_game_dir(data_dir, settings);
  // The index of a large build is megabytes of JSON: it is read while the
  // manifest is fetched and checked, and the engine takes it from here when
  // its file has not changed meanwhile.
  auto index_reading = std::async(std::launch::async, [game_dir] {
    return std::make_shared<IndexReading>(read_install_index_now(game_dir));
  });

  TV_ASSIGN(Channel channel, fetch_channel(api, settings.channel));
  if (requested_build) channel.manifest = rewrite_manifest_address(channel.manifest, channel.build, *requested_build);

  TV_ASSIGN(std::string body, download_manifest(api, channel));

  if (!requested_build && sha256_hex(body) != channel.manifestSha256)
    return fail("the build manifest did not match what the server announced");

  TV_ASSIGN(Envelope envelope, parse_envelope(body));
  TV_ASSIGN(Manifest manifest, verify_manifest(envelope, build::kManifestPublicKey));

  if (!requested_build && manifest.build != channel.build)
    return failf("the manifest is for {} but the channel offers {}", manifest.build, channel.build);
  if (requested_build && manifest.build != *requested_build)
    return failf("the manifest is for {}, not {}", manifest.build, *requested_build);

  InstallHooks engine_hooks = hooks.engine;
  {
    auto measured = hooks.free_space ? hooks.free_space(game_dir) : get_free_space(game_dir);
    // A volume that cannot be measured does not stop the install.
    std::uint64_t free = measured ? *measured : std::numeric_limits<std::uint64_t>::max();
    engine_hooks.index_read_before = index_reading.get();
    if (free < free_space_needed(manifest, engine_hooks.index_read_before->index))
      return failf("not enough free space on {} (need about {} GB)", game_dir.string(),
                   free_space_message_gb(total_size(manifest)));
  }

  control->bandwidth_limit.store(settings.bandwidth_limit);

  auto fetcher = create_object_fetcher(api, settings.channel, channel.manifest, channel.dlToken);
  fetcher->clock = hooks.engine.clock;
  fetcher->control = control;
  TV_ASSIGN(InstallSummary summary, install_build(game_dir, manifest, verify, control, std::move(progress),
                                                  make_fetch_function(fetcher),
                                                  make_fetch_to_file_function(fetcher), engine_hooks));

  settings.installed_build = summary.build;
  settings.installed_channel = settings.channel;
  // The window shows only the outermost text: "replace {path}" alone would
  // not say why.
  if (auto saved = write_settings(data_dir, settings); !saved) return fail(std::move(saved.error()).with_cause_shown());

  // The game may still start without its prerequisites; a failed run is
  // tried again after the next install.
  (void)run_prerequisites(game_dir, hooks.prereq_runner ? hooks.prereq_runner : ProgramRunner(run_program_and_wait));

  return summary;
}

}  // namespace tv
