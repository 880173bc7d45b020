// Damaged or hostile state on disk, through tv-launcher-cli against the
// reference server: files of the wrong type where the launcher keeps its own,
// and what must be on the disk before a power cut can be survived.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "served_suite.h"
#include "support.h"

namespace tv::e2e {
namespace {

class Hostile : public ServedSuite<Hostile> {
 public:
  static std::vector<ServedBuild> builds() { return {{"B1", build1()}}; }

 protected:
  static Tree build1() {
    return {{"Thornvale.exe", "game B1"}, {"data/world.pak", random_bytes(600'000, 1)}, {"readme.txt", "hello"}};
  }

  fs::path data() const { return tmp_ / "data"; }
  fs::path game() const { return tmp_ / "game"; }
  // A hang is what these tests look for: a run that has not ended by then is
  // killed and fails the test.
  RunResult cli(std::vector<std::string> args) {
    args.push_back("--dir");
    args.push_back(game().string());
    return run_cli(args, env_, 60s);
  }

  CliEnv env_{data()};
};

void make_fifo(const fs::path& p) {
  fs::create_directories(p.parent_path());
  ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
}

// A FIFO or a device where the launcher keeps a file of its own is read as
// no file at all (or, for the swap journal, as an unreadable one), without
// waiting for a writer or reading what never ends; a token file larger than
// any token is no token.
TEST_F(Hostile, FilesOfTheWrongTypeNeverHang) {
  const fs::path token = tmp_ / "token";
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<std::string> args;
    int code;
    std::string out_or_err;
  };
  const std::string signed_out = "\"signedIn\": false";
  const std::vector<Case> cases = {
      {"settings file", [&] { make_fifo(data() / "launcher-settings.json"); }, {"status"}, 0, signed_out},
      {"token file", [&] { make_fifo(token); }, {"status", "--token-file", token.string()}, 0, signed_out},
      {"token file that never ends", [] {}, {"status", "--token-file", "/dev/zero"}, 0, signed_out},
      {"token file of 1 GiB",
       [&] {
         testing::write_file(token, std::string(kAccountToken));
         fs::resize_file(token, std::uint64_t{1} << 30);  // sparse: costs no disk
       },
       {"status", "--token-file", token.string()}, 0, signed_out},
      {"token file of 64 KiB, white space after the token",
       [&] {
         std::string text(kAccountToken);
         testing::write_file(token, text + std::string(64 * 1024 - text.size(), '\n'));
       },
       {"status", "--token-file", token.string()}, 0, "\"signedIn\": true"},
      {"install index", [&] { make_fifo(game() / ".thornvale" / "install.json"); }, {"uninstall"}, 0, ""},
      {"swap journal", [&] { make_fifo(game() / ".thornvale" / "swap-journal.json"); }, {"install"}, 1,
       "\n    read " + (game() / ".thornvale" / "swap-journal.json").string() + ": not a regular file\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data());
    fs::remove_all(game());
    fs::remove(token);
    c.arrange();
    RunResult r = cli(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    EXPECT_NE((c.code == 0 ? r.out : r.err).find(c.out_or_err), std::string::npos) << r.out << r.err;
  }
  // The journal that could not be read is kept, as any unreadable journal is.
  EXPECT_EQ(fs::symlink_status(game() / ".thornvale" / "swap-journal.json").type(), fs::file_type::fifo);
}

// A folder where the settings file should be: the install itself succeeds,
// saving the settings fails, and no temporary file is left beside it.
TEST_F(Hostile, SettingsPathThatIsAFolderLeavesNothingBehind) {
  fs::create_directories(data() / "launcher-settings.json");
  RunResult r = cli({"install"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("Error: replace " + (data() / "launcher-settings.json").string() + ": " + std::strerror(EISDIR)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_tree(game()), build1());
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(data())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"launcher-settings.json"});
}

// A manifest that the reader refuses is quoted in its error by a short
// excerpt, never whole: the player would otherwise read kilobytes of base64
// and raw bytes.
TEST_F(Hostile, ARefusedManifestIsQuotedByAnExcerpt) {
  const std::string payload = std::string(30'000, 'A');
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"raw byte in the payload", R"({"format":"thornvale-signed-manifest","kid":"k","payload":")" + payload +
                                      "\x01\xff\"}"},
      {"long format", R"({"format":")" + payload + R"(","kid":"k","payload":"e30","sig":"AA"})"},
      {"long number", R"({"format":"thornvale-signed-manifest","kid":)" + std::string(30'000, '7') +
                          R"(,"payload":"e30","sig":"AA"})"},
  };
  for (const auto& [name, manifest] : cases) {
    SCOPED_TRACE(name);
    testing::write_file(root_->path() / "store" / "manifests" / "HOSTILE.json", manifest);
    RunResult r = cli({"install", "--build", "HOSTILE"});
    EXPECT_EQ(r.code, 1);
    EXPECT_LT(r.err.size(), 600u) << r.err.substr(0, 1000);
    EXPECT_NE(r.err.find("\u2026"), std::string::npos) << r.err.substr(0, 1000);
  }
}

// A game folder that cannot be written: the error names the path.
TEST_F(Hostile, AReadOnlyGameFolderIsNamed) {
  fs::create_directories(game());
  if (std::system(("chattr +i " + game().string() + " 2>/dev/null").c_str()) != 0)
    GTEST_SKIP() << "no immutable files here";
  RunResult r = cli({"install"});
  EXPECT_EQ(std::system(("chattr -i " + game().string()).c_str()), 0);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.err, "Error: create " + (game() / ".thornvale").string() + ": " + std::strerror(EPERM) +
                       "\n\nCaused by:\n    create the folder " +
                       (game() / ".thornvale").string() + ": " + std::strerror(EPERM) + "\n");
}

// Power loss, not only a crash: every staged file has reached the disk,
// flushed on its own or with its whole file system, before the journal is
// renamed into place and lets the swap put the staged files live.
TEST_F(Hostile, StagedFilesReachTheDiskBeforeTheJournal) {
  const fs::path log = tmp_ / "sync.log";
  use_sync_probe(env_, log);
  RunResult r = cli({"install"});
  ASSERT_EQ(r.code, 0) << r.err;

  const std::string game_prefix = game().string() + "/";
  const std::string staging = (game() / ".thornvale" / "staging").string() + "/";
  const std::string journal = (game() / ".thornvale" / "swap-journal.json").string();
  std::set<std::string> flushed, placed;
  bool file_system_flushed = false, journal_written = false;
  std::istringstream lines(testing::read_file(log));
  for (std::string kind, a, b; lines >> kind >> a;) {
    if (kind == "rename") lines >> b;
    if (kind == "rename" && b == journal) {
      journal_written = true;
    } else if (!journal_written) {
      if (kind == "fsync") flushed.insert(a);
      if (kind == "syncfs" && (a + "/").starts_with(game_prefix)) file_system_flushed = true;
    } else if (kind == "rename" && a.starts_with(staging)) {
      placed.insert(a);
    }
  }
  ASSERT_TRUE(journal_written);
  EXPECT_EQ(placed.size(), build1().size());
  for (const std::string& p : placed) EXPECT_TRUE(file_system_flushed || flushed.contains(p)) << p;
}

}  // namespace
}  // namespace tv::e2e
