// Drives the install engine the way the install orchestration does: the
// channel record, the signed manifest (with the install index read beside
// it), an object fetcher, then install_build.
// Prints one JSON line with the summary, the times and CPU time of each
// phase's first and last progress report, and the process's peak memory
// (and of its anonymous part per phase, from its first report to the next
// phase's).
//
//   engine_bench --api http://127.0.0.1:PORT --dir <game dir> [--channel release] [--verify]
//   engine_bench --content http://127.0.0.1:PORT/content --build <id> --dir <game dir> [--verify]
//   engine_bench --state-writes --dir <installed game dir>
//
// With --content, the manifest and the objects come straight from a static
// file server holding the reference server's store (nginx in the benchmark):
// no channel record, and a download token that nobody checks.
//
// With --state-writes, nothing is installed: the install index of an
// installed game folder is read, then a swap journal that replaces every file
// of its build and the index itself are written and flushed the way an
// install writes them, into a scratch launcher folder beside the game folder
// (removed afterwards); one JSON line gives the seconds of each step and the
// sizes of the two files.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api/api_client.h"
#include "api/requests.h"
#include "install/engine/engine.h"
#include "install/fetcher.h"
#include "install/index.h"
#include "install/journal.h"
#include "install/manifest.h"
#include "util/json.h"

using namespace tv;

namespace {

int die(const Error& e) {
  std::fprintf(stderr, "Error: %s\n", e.report().c_str());
  return 1;
}

int usage() {
  std::fprintf(stderr,
               "usage: engine_bench (--api <base> [--channel <name>] | --content <base> --build <id>)"
               " --dir <game dir> [--verify]\n"
               "       engine_bench --state-writes --dir <installed game dir>\n");
  return 2;
}

double cpu_seconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(u.ru_utime) + s(u.ru_stime);
}

// One "Name:   value kB" line of /proc/self/status, in KiB.
std::uint64_t status_kib(const std::string& text, std::string_view name) {
  auto at = text.find(name);
  if (at == std::string::npos) return 0;
  return std::strtoull(text.c_str() + at + name.size(), nullptr, 10);
}

// The kernel keeps the peak of the whole resident set (VmHWM) but not of its
// anonymous part, which is what grows when a file is read into the heap
// rather than mapped; a thread samples it every 10 ms.
class AnonSampler {
 public:
  AnonSampler() : fd_(::open("/proc/self/status", O_RDONLY | O_CLOEXEC)), thread_([this] { run(); }) {}
  ~AnonSampler() {
    stop_ = true;
    thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::uint64_t peak_anon_kib() const { return peak_anon_; }
  // Samples from now on count toward the peak of phase `i` (at most 7) too.
  void enter_phase(std::size_t i) { phase_ = static_cast<int>(std::min<std::size_t>(i, kPhases - 1)); }
  std::uint64_t phase_peak_anon_kib(std::size_t i) const { return i < kPhases ? phase_peak_[i].load() : 0; }
  std::uint64_t peak_file_kib() const { return peak_file_; }
  std::uint64_t hwm_kib() const { return status_kib(read_status(), "VmHWM:"); }
  pid_t tid() const { return tid_; }

 private:
  std::string read_status() const {
    char buf[4096];
    ssize_t n = fd_ < 0 ? -1 : ::pread(fd_, buf, sizeof buf - 1, 0);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }
  void run() {
    tid_ = static_cast<pid_t>(::gettid());
    while (!stop_) {
      std::string s = read_status();
      std::uint64_t anon = status_kib(s, "RssAnon:");
      peak_anon_ = std::max<std::uint64_t>(peak_anon_, anon);
      if (int p = phase_; p >= 0) phase_peak_[p] = std::max<std::uint64_t>(phase_peak_[p], anon);
      peak_file_ = std::max<std::uint64_t>(peak_file_, status_kib(s, "RssFile:"));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  static constexpr std::size_t kPhases = 8;
  const int fd_;
  std::atomic<bool> stop_{false};
  std::atomic<int> phase_{-1};
  std::array<std::atomic<std::uint64_t>, kPhases> phase_peak_{};
  std::atomic<std::uint64_t> peak_anon_{0}, peak_file_{0};
  std::atomic<pid_t> tid_{0};
  std::thread thread_;
};

double seconds_since(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t).count();
}

int state_writes(const std::filesystem::path& dir) {
  auto t = std::chrono::steady_clock::now();
  InstallIndex index = load_install_index(dir);
  const double read = seconds_since(t);
  if (!index.manifest || index.files.empty()) return die(Error("no installed build in " + dir.string()));

  Journal journal{.build = *index.build, .replace = {}, .remove = {}, .index = index};
  for (const ManifestFile& f : index.manifest->files) journal.replace.push_back(f.path);

  std::filesystem::path scratch = dir;
  scratch += ".state";
  std::error_code ignored;
  std::filesystem::remove_all(scratch, ignored);
  t = std::chrono::steady_clock::now();
  if (auto saved = save_journal(scratch, journal); !saved) return die(saved.error());
  const double journal_write = seconds_since(t);
  t = std::chrono::steady_clock::now();
  if (auto saved = save_install_index(scratch, index); !saved) return die(saved.error());
  const double index_write = seconds_since(t);
  auto journal_bytes = std::filesystem::file_size(journal_path(scratch), ignored);
  auto index_bytes = std::filesystem::file_size(index_path(scratch), ignored);
  std::filesystem::remove_all(scratch, ignored);

  json::Value out = json::Value::object({
      {"files", json::Value(static_cast<std::uint64_t>(index.files.size()))},
      {"indexReadSeconds", json::Value::from_double(read)},
      {"journalWriteSeconds", json::Value::from_double(journal_write)},
      {"indexWriteSeconds", json::Value::from_double(index_write)},
      {"journalBytes", json::Value(static_cast<std::uint64_t>(journal_bytes))},
      {"indexBytes", json::Value(static_cast<std::uint64_t>(index_bytes))},
  });
  std::printf("%s\n", json::write_compact(out).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string api_base, content_base, build, dir, channel = "release";
  bool verify = false, state = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--verify") {
      verify = true;
    } else if (a == "--state-writes") {
      state = true;
    } else if (i + 1 < argc && a == "--api") {
      api_base = argv[++i];
    } else if (i + 1 < argc && a == "--content") {
      content_base = argv[++i];
    } else if (i + 1 < argc && a == "--build") {
      build = argv[++i];
    } else if (i + 1 < argc && a == "--dir") {
      dir = argv[++i];
    } else if (i + 1 < argc && a == "--channel") {
      channel = argv[++i];
    } else {
      return usage();
    }
  }
  if (state && !dir.empty() && api_base.empty() && content_base.empty()) return state_writes(dir);
  if (state || dir.empty() || api_base.empty() == content_base.empty() || content_base.empty() != build.empty())
    return usage();

  // As the orchestration does: the index is read while the manifest is
  // fetched and checked.
  auto index_reading = std::async(std::launch::async, [dir] {
    return std::make_shared<IndexReading>(read_install_index_now(dir));
  });
  std::string manifest_url, dl_token = "unchecked";
  ApiClient api{api_base.empty() ? content_base : api_base, std::nullopt, HttpClient::create(),
                Environment::production};
  if (content_base.empty()) {
    auto ch = fetch_channel(api, channel);
    if (!ch) return die(ch.error());
    manifest_url = ch->manifest;
    dl_token = ch->dlToken;
  } else {
    manifest_url = content_base + "/manifests/" + build + ".json";
  }
  auto response = open_download(api, manifest_url, dl_token);
  if (!response) return die(response.error());
  auto body = response->read_all();
  if (!body) return die(body.error());
  auto envelope = parse_envelope(*body);
  if (!envelope) return die(envelope.error());
  auto manifest = verify_manifest(*envelope);
  if (!manifest) return die(manifest.error());

  InstallHooks hooks;
  hooks.index_read_before = index_reading.get();
  AnonSampler sampler;
  auto fetcher = create_object_fetcher(api, channel, manifest_url, dl_token);
  auto control = std::make_shared<InstallControl>();
  auto start = std::chrono::steady_clock::now();
  const double cpu_start = cpu_seconds();
  // Per phase, in order: the time of its first and last report and the CPU
  // time of the whole process (every thread) by then (at its last report, to
  // within a millisecond). A phase reports after each piece of work or
  // before it, depending on the phase, so where one phase ends and the next
  // begins is left to bench/perf_phases.py.
  struct PhaseMarks {
    std::string name;
    double first = 0, last = 0, cpu_first = 0, cpu_last = 0;
  };
  std::vector<PhaseMarks> marks;
  std::uint64_t reports = 0;
  double cpu_read_at = -1;
  auto summary = install_build(
      dir, *manifest, verify, control,
      [&](const InstallProgress& p) {
        ++reports;
        const double now = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        const std::string_view phase = phase_name(p.phase);
        const bool fresh = marks.empty() || marks.back().name != phase;
        // A build of 20,000 files makes 60,000 reports: the CPU time is
        // read at most once a millisecond, not once a report.
        if (fresh || now - cpu_read_at >= 0.001) {
          const double cpu_now = cpu_seconds() - cpu_start;
          cpu_read_at = now;
          if (fresh) {
            marks.push_back({std::string(phase), now, now, cpu_now, cpu_now});
            sampler.enter_phase(marks.size() - 1);
          }
          marks.back().cpu_last = cpu_now;
        }
        marks.back().last = now;
      },
      make_fetch_function(fetcher), make_fetch_to_file_function(fetcher), hooks);
  if (!summary) return die(summary.error());
  const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  const double cpu = cpu_seconds() - cpu_start;

  json::Object phases;
  for (std::size_t i = 0; i < marks.size(); ++i) {
    const PhaseMarks& m = marks[i];
    phases.emplace_back(m.name, json::Value::object({{"firstReport", json::Value::from_double(m.first)},
                                                     {"lastReport", json::Value::from_double(m.last)},
                                                     {"cpuAtFirst", json::Value::from_double(m.cpu_first)},
                                                     {"cpuAtLast", json::Value::from_double(m.cpu_last)},
                                                     {"peakRssAnonKiB", json::Value(sampler.phase_peak_anon_kib(i))}}));
  }
  std::uint64_t total = 0;
  for (auto& f : manifest->files) total += f.size;
  json::Value out = json::Value::object({
      {"build", summary->build},
      {"totalBytes", json::Value(total)},
      {"files", json::Value(static_cast<std::uint64_t>(manifest->files.size()))},
      {"changedFiles", json::Value(summary->changed_files)},
      {"downloadedBytes", json::Value(summary->downloaded_bytes)},
      {"reusedBytes", json::Value(summary->reused_bytes)},
      {"seconds", json::Value::from_double(summary->seconds)},
      {"wallSeconds", json::Value::from_double(wall)},
      {"cpuSeconds", json::Value::from_double(cpu)},
      {"reports", json::Value(reports)},
      // For placing perf samples: the threads, and the steady clock at the
      // start in seconds (CLOCK_MONOTONIC, what `perf record -k mono` stamps
      // samples with).
      {"pid", json::Value(static_cast<std::int64_t>(::getpid()))},
      {"samplerTid", json::Value(static_cast<std::int64_t>(sampler.tid()))},
      {"monotonicStart", json::Value::from_double(std::chrono::duration<double>(start.time_since_epoch()).count())},
      {"phases", json::Value(std::move(phases))},
      {"peakRssKiB", json::Value(sampler.hwm_kib())},
      {"peakRssAnonKiB", json::Value(sampler.peak_anon_kib())},
      {"peakRssFileKiB", json::Value(sampler.peak_file_kib())},
  });
  std::printf("%s\n", json::write_compact(out).c_str());
  return 0;
}
