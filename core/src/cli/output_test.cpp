/*
 * Tests the columns of a progress line and the printer's throttling. A fake clock is moved by
 * hand, and lines are collected in a vector sink.
 */
#include "cli/output.h"

#include <gtest/gtest.h>

namespace tv {
namespace {

using namespace std::chrono_literals;

InstallProgress report(InstallPhase phase) {
  InstallProgress p;
  p.phase = phase;
  return p;
}

TEST(ProgressLine, ColumnsAndFigures) {
  InstallProgress p = report(InstallPhase::Downloading);
  p.done_bytes = 12'345'678;
  p.total_bytes = 250'000'000;
  p.downloaded_bytes = 50'000;
  p.bytes_per_second = 3'450'000;
  // 3,450,000 bytes per second is 3.45 MB/s and rounds to 3.5; 50,000 bytes is 0.05 MB and rounds
  // to 0.1.
  EXPECT_EQ(format_progress_line(p), "downloading      12.3 /    250.0 MB  downloaded      0.1 MB     3.5 MB/s\n");

  InstallProgress wide = report(InstallPhase::Checking);
  wide.done_bytes = 123'456'789'000'000;
  wide.bytes_per_second = 9'999'999'999;
  // A figure wider than its column widens the line rather than being cut.
  EXPECT_EQ(format_progress_line(wide),
            "checking     123456789.0 /      0.0 MB  downloaded      0.0 MB  10000.0 MB/s\n");
}

struct FakeClock {
  std::chrono::steady_clock::time_point now{};
  Clock fn() {
    // The lambda reads now through this, so later changes to the member show up; the FakeClock
    // must outlive the printer.
    return Clock{.now = [this] { return now; }, .sleep = {}};
  }
};

TEST(ProgressPrinter, ReportsEvery200msGiveALineAtEverySixth) {
  FakeClock clock;
  std::vector<std::string> lines;
  ProgressPrinter printer(clock.fn(), [&](std::string_view l) { lines.emplace_back(l); });
  std::vector<int> printed_at;
  // The printer's clock starts at 0. The 1200 ms call is the first one past a second, and each
  // printed line resets the start, so lines follow every 1200 ms.
  for (int i = 1; i <= 18; ++i) {
    clock.now += 200ms;
    std::size_t before = lines.size();
    printer.print_progress(report(InstallPhase::Downloading));
    if (lines.size() != before) printed_at.push_back(i * 200);
  }
  // 1,000 ms after the last line is not more than a second: skipped.
  EXPECT_EQ(printed_at, (std::vector<int>{1200, 2400, 3600}));
}

TEST(ProgressPrinter, FinishingIsAlwaysWrittenAndRestartsTheSecond) {
  FakeClock clock;
  std::vector<std::string> lines;
  ProgressPrinter printer(clock.fn(), [&](std::string_view l) { lines.emplace_back(l); });
  printer.print_progress(report(InstallPhase::Checking));
  clock.now += 10ms;
  printer.print_progress(report(InstallPhase::Finishing));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("finishing    "));
  // 1000 ms after the finishing line is not past a second; one more millisecond is.
  clock.now += 1000ms;
  printer.print_progress(report(InstallPhase::Downloading));
  EXPECT_EQ(lines.size(), 1u);
  clock.now += 1ms;
  printer.print_progress(report(InstallPhase::Downloading));
  EXPECT_EQ(lines.size(), 2u);
}

TEST(ProgressPrinter, AClockThatGoesBackCountsAsNoTime) {
  FakeClock clock;
  clock.now += 10s;
  std::vector<std::string> lines;
  ProgressPrinter printer(clock.fn(), [&](std::string_view l) { lines.emplace_back(l); });
  clock.now -= 5s;
  // Five seconds before the printer was made: the negative elapsed time is clamped to zero, so no
  // line.
  printer.print_progress(report(InstallPhase::Downloading));
  EXPECT_TRUE(lines.empty());
}

}  // namespace
}  // namespace tv
