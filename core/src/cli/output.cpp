/*
 * Writes console output and throttles install progress lines. ProgressPrinter keeps the time of
 * its last line under a mutex and hands a formatted line to its sink only when more than a second
 * has passed or the phase is finishing. progress_callback wraps a shared printer as a ProgressFn.
 */
#include "cli/output.h"

#include <cmath>
#include <cstdio>

#include <fmt/core.h>

namespace tv {

void write_stdout(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void write_stderr(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

void print_json(const json::Value& v) { write_stdout(json::write_sorted(v) + "\n"); }

std::string format_progress_line(const InstallProgress& p) {
  // Decimal megabytes: 12,345,678 bytes gives 12.3.
  auto mb = [](std::uint64_t n) { return static_cast<double>(n) / 1'000'000.0; };
  return fmt::format("{:<12} {:>8.1f} / {:>8.1f} MB  downloaded {:>8.1f} MB  {:>6.1f} MB/s\n", phase_name(p.phase),
                     mb(p.done_bytes), mb(p.total_bytes), mb(p.downloaded_bytes), mb(p.bytes_per_second));
}

ProgressPrinter::ProgressPrinter(Clock clock, Sink sink)
    : clock_(std::move(clock)), sink_(std::move(sink)), last_(clock_.now()) {}

void ProgressPrinter::print_progress(const InstallProgress& p) {
  std::lock_guard lock(mu_);
  auto now = clock_.now();
  auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - last_).count();
  // A clock that reads earlier than the last line counts as no time passed, so no line is printed
  // for that call.
  if (elapsed < 0) elapsed = 0;
  if (elapsed > 1000 || p.phase == InstallPhase::Finishing) {
    last_ = now;
    sink_(format_progress_line(p));
  }
}

ProgressFn progress_callback(std::shared_ptr<ProgressPrinter> printer) {
  return [printer = std::move(printer)](const InstallProgress& p) { printer->print_progress(p); };
}

}  // namespace tv
