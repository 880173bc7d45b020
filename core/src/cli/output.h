// What the console program prints: sorted pretty JSON on stdout and install
// progress lines on stderr.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "install/engine/engine.h"
#include "util/clock.h"
#include "util/json.h"

namespace tv {

// Writes bytes to stdout and flushes; a failed write is ignored.
void write_stdout(std::string_view text);
void write_stderr(std::string_view text);

// The value pretty-printed with two spaces, keys sorted at every level, and a
// line feed, on stdout.
void print_json(const json::Value& v);

// "{phase:<12} {done:>8.1} / {total:>8.1} MB  downloaded {down:>8.1} MB  {rate:>6.1} MB/s\n",
// the figures in millions of bytes.
std::string format_progress_line(const InstallProgress& p);

// The console's progress callback: a line only when more than a second has
// passed since the last one, and always in "finishing". The clock starts when
// the printer is made, so a quick install prints only its "finishing" line.
class ProgressPrinter {
 public:
  using Sink = std::function<void(std::string_view)>;

  explicit ProgressPrinter(Clock clock = Clock::system(), Sink sink = write_stderr);

  void print_progress(const InstallProgress& p);

 private:
  std::mutex mu_;
  Clock clock_;
  Sink sink_;
  std::chrono::steady_clock::time_point last_;
};

// A progress callback over a shared printer.
ProgressFn progress_callback(std::shared_ptr<ProgressPrinter> printer);

}  // namespace tv
