// An install started from the window program's page against the console
// program's install of the same build, in the same run, alternating: the
// throughput of each, and whether the page received every engine report as
// an "install-progress" event, in order (compared with the reports of the
// same install made in process). The like-for-like figure is the engine's
// own time, which both programs report in their summary; the whole install
// adds, for the console, its process start and exit, and for the window the
// page's call and the final event. Both programs are signed in (a token
// file), so the page shows its Play page and draws the progress as a player
// sees it. During each window install the CPU time of the program, of its
// web process and of the X server is read from /proc, and the page's draws of
// the progress block are counted: what drawing the page costs per event.
// Built with the tests, since it drives the page through WebDriver.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include <fmt/format.h>

#include "app/game.h"
#include "config/settings.h"
#include "support.h"
#include "testing/test_app.h"
#include "window_driver.h"

using namespace tv;
using namespace tv::window_test;
using namespace std::chrono_literals;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct ProcStat {
  std::string comm;
  int ppid = 0;
  double cpu_seconds = 0;  // user + system
};

// A process's stat, or with `thread` that of one of its threads.
std::optional<ProcStat> proc_stat(int pid, int thread = 0) {
  std::ifstream in(thread ? fmt::format("/proc/{}/task/{}/stat", pid, thread) : fmt::format("/proc/{}/stat", pid));
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  const auto open = line.find('('), close = line.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return std::nullopt;
  ProcStat st;
  st.comm = line.substr(open + 1, close - open - 1);
  char state = 0;
  unsigned long long utime = 0, stime = 0;
  // Fields after the name: state ppid pgrp session tty tpgid flags minflt
  // cminflt majflt cmajflt utime stime.
  if (std::sscanf(line.c_str() + close + 1, " %c %d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &state, &st.ppid,
                  &utime, &stime) != 4)
    return std::nullopt;
  st.cpu_seconds = static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
  return st;
}

// The processes whose CPU time the window's install is charged with: the
// program (its engine and shell), its web processes and the X server.
struct WindowProcesses {
  int program = 0;
  std::vector<int> web;
  int xserver = 0;
};

WindowProcesses window_processes(int program) {
  WindowProcesses w{program, {}, 0};
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    auto st = proc_stat(pid);
    if (!st) continue;
    if (st->ppid == program && st->comm.starts_with("WebKitWebProces")) w.web.push_back(pid);
    // This benchmark's own display: the one Xvfb that it started.
    if (st->comm == "Xvfb" && st->ppid == ::getpid()) w.xserver = pid;
  }
  return w;
}

// The main threads apart: the program's draws the page's frames into the
// window and hands events to the page, the web process's runs the page.
struct CpuSample {
  double program = 0, web = 0, xserver = 0, program_main = 0, web_main = 0;
};

CpuSample cpu(const WindowProcesses& w) {
  auto of = [](int pid, int thread = 0) { return pid ? proc_stat(pid, thread).value_or(ProcStat{}).cpu_seconds : 0.0; };
  CpuSample s{of(w.program), 0, of(w.xserver), of(w.program, w.program), 0};
  for (int pid : w.web) {
    s.web += of(pid);
    s.web_main += of(pid, pid);
  }
  return s;
}

// CPU time of the child processes that have ended: the console program's.
double children_cpu_seconds() {
  rusage u{};
  ::getrusage(RUSAGE_CHILDREN, &u);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(u.ru_utime) + seconds(u.ru_stime);
}

}  // namespace

int main(int argc, char** argv) {
  // [rounds] [MiB] [files] [hidden] [no-motes]
  std::vector<std::string_view> args(argv + 1, argv + argc);
  // "hidden": the page is not drawn during the install, which shows what
  // drawing it costs the engine on a shared machine.
  const bool hidden = std::erase(args, "hidden") > 0;
  // "no-motes": the hero's drifting motes taken out of the page: what the
  // animation costs beside the progress.
  const bool no_motes = std::erase(args, "no-motes") > 0;
  const int rounds = args.size() > 0 ? std::stoi(std::string(args[0])) : 3;
  const std::size_t mib = args.size() > 1 ? std::stoul(std::string(args[1])) : 64;
  const std::size_t file_count = std::max<std::size_t>(1, args.size() > 2 ? std::stoul(std::string(args[2])) : 4000);
  testing::TempDir tmp;
  e2e::Tree files;
  // A game of many small files, in folders of a hundred.
  const std::size_t file_bytes = mib * 1024 * 1024 / file_count;
  for (std::size_t i = 0; i < file_count; ++i)
    files[fmt::format("Data/{:03}/{:05}.pak", i / 100, i)] = e2e::random_bytes(file_bytes, i + 1);
  e2e::write_tree(tmp / "src", files);
  const fs::path token = tmp / "token";
  std::ofstream(token) << e2e::kAccountToken;
  json::Value made = e2e::make_build(tmp / "src", tmp / "store", "1.0.0");
  const double bytes = static_cast<double>(file_bytes) * static_cast<double>(file_count);
  e2e::Devserver server(tmp / "server", e2e::server_config(tmp / "store", "1.0.0"));
  VirtualDisplay display(tmp / "display");

  // The engine's reports of the same install, made in process.
  std::vector<std::string> reports;
  {
    App app = testing::test_app(tmp / "inproc", std::make_shared<platform::MemoryCredentialVault>(), 600s);
    app.api.base_url = server.base();
    auto r = install_channel_build(app, std::nullopt, false, std::make_shared<InstallControl>(),
                                   [&](const InstallProgress& p) {
                                     reports.push_back(fmt::format("{}/{}/{}", phase_name(p.phase), p.done_bytes, p.files_done));
                                   });
    if (!r) throw std::runtime_error(r.error().report());
  }

  // Per round: the whole operation as the player waits for it, and the
  // engine's own time from the summary, which both programs measure alike
  // (the console's from its JSON on stdout, the window's from "install-done").
  // TV_LAUNCHER_PEER names a second window program (a copy of an earlier
  // build), measured in the same rounds for a before and after in one run.
  struct WindowRuns {
    std::string name, program;
    bool hidden = false;    // this window's page not drawn during its installs
    bool no_motes = false;  // nor its motes, from the start
    std::vector<double> wall, engine, cpu_program, cpu_web, cpu_x, draws, cpu_program_main, cpu_web_main;
    std::vector<double> rest_web, rest_x, rest_program_main, rest_web_main;  // CPU seconds a second, the page at rest
    std::vector<double> done_delay;  // seconds from the engine's end to the page's listener
  };
  std::vector<WindowRuns> windows{{"window", launcher_program().string(), hidden, no_motes}};
  if (const char* peer = std::getenv("TV_LAUNCHER_PEER"); peer && *peer)
    windows.push_back({"peer window", peer, hidden, no_motes});
  // TV_LAUNCHER_ALSO=hidden,no-motes: the same program again in each of those
  // conditions, so that what the page's drawing costs is measured in one run.
  if (const char* also = std::getenv("TV_LAUNCHER_ALSO")) {
    const std::string_view modes = also;
    if (modes.find("hidden") != modes.npos)
      windows.push_back({"window, page not drawn", launcher_program().string(), true, no_motes});
    if (modes.find("no-motes") != modes.npos)
      windows.push_back({"window, no motes", launcher_program().string(), hidden, true});
  }
  std::vector<double> console_wall, console_engine, console_cpu;
  std::size_t events_seen = 0;
  bool same_sequence = true, never_back = true;
  for (int round = 0; round < rounds; ++round) {
    {
      e2e::CliEnv env(tmp / fmt::format("cli{}", round));
      auto t0 = std::chrono::steady_clock::now();
      const double cpu0 = children_cpu_seconds();
      e2e::RunResult r = e2e::run_cli({"install", "--token-file", token.string()}, env, 600s);
      console_cpu.push_back(children_cpu_seconds() - cpu0);
      if (r.code != 0) throw std::runtime_error("console install failed: " + r.err);
      console_wall.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
      console_engine.push_back(std::stod(e2e::parse_json(r.out).find("seconds")->as_number().text));
      std::printf("round %d: console engine %.2f s, whole %.2f s; CPU %.2f s\n", round, console_engine.back(),
                  console_wall.back(), console_cpu.back());
    }
    for (WindowRuns& runs : windows) {
      ::setenv("TV_LAUNCHER", runs.program.c_str(), 1);
      const fs::path data_dir = tmp / fmt::format("window{}-{}", &runs - windows.data(), round);
      Window w(tmp / "out", launcher_env(display, data_dir), {"--token-file", token.string()});
      // The page signed in and drawn: its status sequence has put the
      // account into the sidebar.
      json::Value shown = w.execute_async(R"(
        const done = arguments[arguments.length - 1];
        const who = () => document.querySelector('.side .who > div')?.textContent ?? '';
        const ready = () => {
          if (arguments[0]) document.querySelectorAll('.mote').forEach((m) => m.remove());
          done(who());
        };
        const wait = () => (who() && document.querySelector('#install') ? ready() : setTimeout(wait, 20));
        wait();)",
                                         json::Array{runs.no_motes});
      if (shown.as_string() != "Player One") throw std::runtime_error("the page is not signed in: " + shown.as_string());
      // The page at rest costs too (its motes drift on): a second of it
      // first, so that the install's share can be told from it.
      const WindowProcesses procs = window_processes(w.program_pid());
      const CpuSample rest = cpu(procs);
      const auto rest_t0 = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(1s);
      const CpuSample before = cpu(procs);
      const double rest_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - rest_t0).count();
      runs.rest_web.push_back((before.web - rest.web) / rest_s);
      runs.rest_x.push_back((before.xserver - rest.xserver) / rest_s);
      runs.rest_program_main.push_back((before.program_main - rest.program_main) / rest_s);
      runs.rest_web_main.push_back((before.web_main - rest.web_main) / rest_s);
      json::Value got = w.execute_async(R"(
        const done = arguments[arguments.length - 1];
        const seen = [];
        let draws = 0;
        const payload = (e) => typeof e.payload === 'string' ? JSON.parse(e.payload) : e.payload;
        // Each draw of the progress puts a new progress block into the page.
        new MutationObserver((records) => {
          for (const r of records)
            for (const n of r.addedNodes) if (n.classList && n.classList.contains('progress')) draws++;
        }).observe(document.getElementById('app'), {childList: true, subtree: true});
        (async () => {
          await window.thornvale.listen('install-progress', (e) => {
            const p = payload(e); seen.push(p.phase + '/' + p.done_bytes + '/' + p.files_done);
          });
          let t0 = 0;
          const end = (e) => done({ms: performance.now() - t0, at: performance.timeOrigin + performance.now(), seen, draws,
                                   last: e.event, outcome: payload(e)});
          await window.thornvale.listen('install-done', end);
          await window.thornvale.listen('install-error', end);
          if (arguments[0]) document.documentElement.style.display = 'none';
          t0 = performance.now();
          await window.thornvale.invoke('start_install', {verify: false});
        })();)",
                                       json::Array{runs.hidden});
      const CpuSample after = cpu(procs);
      if (got.find("last")->as_string() != "install-done") throw std::runtime_error("the window's install failed");
      runs.wall.push_back(std::stod(got.find("ms")->as_number().text) / 1000);
      runs.engine.push_back(std::stod(got.find("outcome")->find("seconds")->as_number().text));
      runs.cpu_program.push_back(after.program - before.program);
      runs.cpu_web.push_back(after.web - before.web);
      runs.cpu_x.push_back(after.xserver - before.xserver);
      runs.cpu_program_main.push_back(after.program_main - before.program_main);
      runs.cpu_web_main.push_back(after.web_main - before.web_main);
      runs.draws.push_back(std::stod(got.find("draws")->as_number().text));
      // The install's last write is the settings file that names the build
      // installed, right after the engine's end and before the lock is let
      // go: from its time to the page's "install-done" listener (both the
      // system clock; file times tick at the kernel's coarse clock, a few ms).
      {
        struct stat st {};
        if (::stat(settings_path(data_dir).c_str(), &st) != 0)
          throw std::runtime_error("no settings file after the install");
        const double written_ms =
            static_cast<double>(st.st_mtim.tv_sec) * 1e3 + static_cast<double>(st.st_mtim.tv_nsec) / 1e6;
        runs.done_delay.push_back((std::stod(got.find("at")->as_number().text) - written_ms) / 1e3);
      }
      std::printf("round %d: %s engine %.2f s, whole %.2f s; CPU s: program %.2f, web process %.2f (%.2f a second at "
                  "rest), X server %.2f (%.2f at rest); progress drawn %.0f times; install-done %.0f ms after the engine\n",
                  round, runs.name.c_str(), runs.engine.back(), runs.wall.back(), runs.cpu_program.back(),
                  runs.cpu_web.back(), runs.rest_web.back(), runs.cpu_x.back(), runs.rest_x.back(), runs.draws.back(),
                  runs.done_delay.back() * 1e3);
      std::vector<std::string> seen;
      for (const json::Value& s : got.find("seen")->as_array()) seen.push_back(s.as_string());
      events_seen = seen.size();
      // Download completions may come in another order from run to run; the
      // phases and the counts must not, and within a phase done_bytes and
      // files_done never go back.
      auto phases = [](const std::vector<std::string>& v) {
        std::vector<std::string> out;
        for (auto& s : v) out.push_back(s.substr(0, s.find('/')));
        return out;
      };
      same_sequence = same_sequence && phases(seen) == phases(reports) && seen.size() == reports.size();
      for (std::size_t i = 1; i < seen.size(); ++i) {
        auto fields = [](const std::string& s) {
          const auto a = s.find('/'), b = s.find('/', a + 1);
          return std::tuple(s.substr(0, a), std::stoull(s.substr(a + 1, b - a - 1)), std::stoull(s.substr(b + 1)));
        };
        auto [p0, d0, f0] = fields(seen[i - 1]);
        auto [p1, d1, f1] = fields(seen[i]);
        if (p0 == p1 && (d1 < d0 || f1 < f0)) never_back = false;
      }
    }
  }
  auto ratio = [](const std::vector<double>& console, const std::vector<double>& window) {
    std::vector<double> r;  // run by run, then the median
    for (std::size_t i = 0; i < console.size(); ++i) r.push_back(console[i] / window[i]);
    return median(r);
  };
  auto mibs = [&](double s) { return bytes / s / 1048576; };
  const double events = static_cast<double>(std::max<std::size_t>(1, events_seen));
  std::printf("build: %.1f MiB in %zu files, %s chunks; %d rounds, medians; the page signed in and %s\n", bytes / 1048576,
              file_count, json::write_compact(*made.find("chunks")).c_str(), rounds, hidden ? "not drawn" : no_motes ? "drawn without its motes" : "drawn");
  std::printf("engine reports in process: %zu; install-progress events in the page: %zu; same phases in order: %s; "
              "no count goes back: %s\n",
              reports.size(), events_seen, same_sequence ? "yes" : "NO", never_back ? "yes" : "NO");
  std::printf("console: engine %.2f s (%.0f MiB/s), process start to exit %.2f s; CPU seconds %.2f\n",
              median(console_engine), mibs(median(console_engine)), median(console_wall), median(console_cpu));
  for (const WindowRuns& runs : windows) {
    std::printf("%s (%s):\n", runs.name.c_str(), runs.program.c_str());
    std::printf("  engine %.2f s (%.0f MiB/s), start_install to install-done %.2f s\n", median(runs.engine),
                mibs(median(runs.engine)), median(runs.wall));
    std::printf("  window / console throughput, engine time: %.3f (goal >= 0.95); whole install: %.3f\n",
                ratio(console_engine, runs.engine), ratio(console_wall, runs.wall));
    std::printf("  CPU seconds in the install: program %.2f, web process %.2f, X server %.2f; progress drawn %.0f times "
                "for %zu events\n",
                median(runs.cpu_program), median(runs.cpu_web), median(runs.cpu_x), median(runs.draws), events_seen);
    std::printf("  of which main threads: program %.2f, web process %.2f (at rest, a second: %.2f and %.2f)\n",
                median(runs.cpu_program_main), median(runs.cpu_web_main), median(runs.rest_program_main),
                median(runs.rest_web_main));
    std::printf("  per progress event: web process %.0f us, X server %.0f us CPU (the motes' drift included)\n",
                median(runs.cpu_web) / events * 1e6, median(runs.cpu_x) / events * 1e6);
    std::printf("  at rest, CPU seconds a second: web process %.2f, X server %.2f\n", median(runs.rest_web),
                median(runs.rest_x));
    std::printf("  install-done in the page after the engine's end: median %.0f ms, at most %.0f ms\n",
                median(runs.done_delay) * 1e3, *std::max_element(runs.done_delay.begin(), runs.done_delay.end()) * 1e3);
  }
  return same_sequence && never_back ? 0 : 1;
}
