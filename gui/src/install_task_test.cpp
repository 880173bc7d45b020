/*
 * Checks the exact texts the install task hands the page: the error payload, which keeps only the
 * outermost message and marks cancellation, and the progress text, compared byte for byte for key
 * order, null message and escaping.
 */
#include "install_task.h"

#include <gtest/gtest.h>

namespace tv::gui {
namespace {

TEST(InstallPayloads, KeysAndValuesAsThePageReadsThem) {
  auto progress_text = [](const InstallProgress& p) {
    std::string out;
    append_progress_text(out, p);
    return out;
  };
  EXPECT_EQ(json::write_compact(error_payload(Cancelled{})), R"({"cancelled":true,"message":"cancelled"})");
  // Only the outermost text: the causes stay out of the page.
  EXPECT_EQ(json::write_compact(error_payload(Error("disk gone").context("write x"))),
            R"({"cancelled":false,"message":"write x"})");
  InstallProgress p{.phase = InstallPhase::Downloading, .build = "1.2.0", .done_bytes = 1, .total_bytes = 2, .files_done = 0,
                    .files_total = 1, .bytes_per_second = 5, .downloaded_bytes = 1};
  EXPECT_EQ(progress_text(p),
            R"({"phase":"downloading","build":"1.2.0","done_bytes":1,"total_bytes":2,"files_done":0,)"
            R"("files_total":1,"bytes_per_second":5,"downloaded_bytes":1,"message":null})");
  // A quote and a line feed must come out escaped, and the largest 64-bit count is written whole,
  // all twenty digits.
  p.build = "q\"";
  p.message = "line\nbreak";
  p.done_bytes = UINT64_MAX;
  EXPECT_EQ(progress_text(p),
            R"({"phase":"downloading","build":"q\"","done_bytes":18446744073709551615,"total_bytes":2,"files_done":0,)"
            R"("files_total":1,"bytes_per_second":5,"downloaded_bytes":1,"message":"line\nbreak"})");
}

}  // namespace
}  // namespace tv::gui
