// "swap-journal.json" as resume_swap reads it: a journal that reads holds
// only paths that stay inside the game folder, and writes back and reads
// again as the same journal.
#include "fuzz.h"
#include "install/journal.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto journal = tv::parse_journal(tv::fuzz::as_text(data, size));
  if (!journal) return 0;
  for (const auto* list : {&journal->replace, &journal->remove})
    for (const std::string& p : *list) TV_FUZZ_CHECK(tv::is_safe_manifest_path(p));
  auto back = tv::parse_journal(tv::json::write_compact(tv::to_json(*journal)));
  TV_FUZZ_CHECK(back && *back == *journal);
  return 0;
}
