/*
 * Tests of the launcher folder layout, of join_manifest_path, of the exact compact text of a saved
 * index, and of how leniently an index is loaded. They also check that the direct text reader and
 * writer agree with the tree ones, using many texts a single edit away from a few seeds. The last
 * test checks that an IndexReading stays valid only while its file is unchanged on disk.
 */
#include "install/index.h"

#include <gtest/gtest.h>

#include "install/engine/engine.h"
#include "install/journal.h"
#include "platform/system.h"
#include "testing/test_support.h"

namespace tv {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Splits a path into its elements, so a root "/" shows up as an element of its own.
std::vector<std::string> components(const fs::path& p) {
  std::vector<std::string> out;
  for (const fs::path& c : p) out.push_back(c.string());
  return out;
}

// Also checks chunks_dir and journal_path, which are declared elsewhere, so every launcher file
// stays under ".thornvale".
TEST(LauncherFolder, PathsAreInsideTheGameDirectory) {
  const fs::path g = "/games/tv";
  EXPECT_EQ(launcher_dir(g), fs::path("/games/tv/.thornvale"));
  EXPECT_EQ(index_path(g), fs::path("/games/tv/.thornvale/install.json"));
  EXPECT_EQ(chunks_dir(g), fs::path("/games/tv/.thornvale/chunks"));
  EXPECT_EQ(staging_dir(g), fs::path("/games/tv/.thornvale/staging"));
  EXPECT_EQ(previous_dir(g), fs::path("/games/tv/.thornvale/previous"));
  EXPECT_EQ(journal_path(g), fs::path("/games/tv/.thornvale/swap-journal.json"));
}

TEST(JoinManifestPath, AppendsEachPiece) {
  const fs::path base = "/g";
  EXPECT_EQ(components(join_manifest_path(base, "Binaries/Win64/x.dll")),
            (std::vector<std::string>{"/", "g", "Binaries", "Win64", "x.dll"}));
  // The empty piece between the two slashes adds no second separator.
  EXPECT_EQ(join_manifest_path(base, "a//b"), join_manifest_path(base, "a/b"));
  EXPECT_EQ(join_manifest_path(base, "a//b"), fs::path("/g/a/b"));
  // An empty manifest path leaves only a trailing separator, and a base that already ends in one
  // is left as it is.
  EXPECT_EQ(join_manifest_path(base, "").generic_string(), "/g/");
  EXPECT_EQ(join_manifest_path("/g/", "").generic_string(), "/g/");
  EXPECT_EQ(join_manifest_path(base, "a/").generic_string(), "/g/a/");
  // "." pieces are kept: the join does no normalising.
  EXPECT_EQ(join_manifest_path(base, "./a/.b").generic_string(), "/g/./a/.b");
  // A relative base stays relative.
  EXPECT_EQ(join_manifest_path("rel", "x").generic_string(), "rel/x");
  // Manifest paths are UTF-8, whatever the system's own text.
  EXPECT_EQ(join_manifest_path(base, "caf\xC3\xA9/\xE4\xB8\xAD").filename(), platform::path_from_utf8("\xE4\xB8\xAD"));
  EXPECT_EQ(join_manifest_path(base, "caf\xC3\xA9/x").parent_path().filename(), platform::path_from_utf8("caf\xC3\xA9"));
}

// "z" is in `files` but not in the manifest, as with a file kept from a newer build. Its mtime is
// -INT64_MAX*99 = -913113831648622804893, and big is INT64_MAX*1000+7 = 9223372036854775807007,
// the two numbers in the expected text below.
InstallIndex sample_index() {
  Manifest m;
  m.format = "thornvale-manifest";
  m.v = 1;
  m.build = "b7";
  m.commit = "c";
  m.flavour = "f";
  m.created = 3;
  m.files.push_back(ManifestFile{"a/b.bin", 4, std::string(64, 'a'), {{std::string(64, 'b'), 4}}, {}});
  InstallIndex index;
  index.build = "b7";
  index.manifest = m;
  // Beyond the signed 64-bit range on purpose: the field is 128 bits wide.
  const __int128 big = static_cast<__int128>(INT64_MAX) * 1000 + 7;
  index.files["a/b.bin"] = IndexedFile{4, big, std::string(64, 'a')};
  index.files["z"] = IndexedFile{0, -static_cast<__int128>(INT64_MAX) * 99, std::string(64, 'c')};
  return index;
}

// An empty index writes explicit nulls for build and manifest and an empty object for files.
TEST(InstallIndexFile, EmptyIndexIsWrittenWithNulls) {
  TempDir g;
  ASSERT_TRUE(save_install_index(g.path(), InstallIndex{}));
  EXPECT_EQ(read_file(index_path(g.path())), R"({"build":null,"manifest":null,"files":{}})");
}

// The expected text also pins the key order: build, manifest, files at the top level, and size,
// mtime, sha256 in each entry.
TEST(InstallIndexFile, SavesCompactlyAndLoadsWithoutLoss) {
  TempDir g;
  InstallIndex index = sample_index();
  auto saved = save_install_index(g.path(), index);
  ASSERT_TRUE(saved) << saved.error().report();
  const std::string text = read_file(index_path(g.path()));
  EXPECT_EQ(text, R"({"build":"b7","manifest":{"format":"thornvale-manifest","v":1,"build":"b7","commit":"c",)"
                  R"("flavour":"f","created":3,"files":[{"path":"a/b.bin","size":4,"sha256":")" +
                      std::string(64, 'a') + R"(","chunks":[[")" + std::string(64, 'b') +
                      R"(",4]],"patches":[]}]},"files":{"a/b.bin":{"size":4,"mtime":9223372036854775807007,)"
                      R"("sha256":")" + std::string(64, 'a') +
                      R"("},"z":{"size":0,"mtime":-913113831648622804893,"sha256":")" + std::string(64, 'c') +
                      R"("}}})");
  EXPECT_EQ(load_install_index(g.path()), index);

  // Saving again over an existing index replaces it.
  index.build.reset();
  index.files.erase("z");
  ASSERT_TRUE(save_install_index(g.path(), index));
  EXPECT_EQ(load_install_index(g.path()), index);
}

// Because ".thornvale" is a regular file, the launcher folder can't be created. The save fails
// with a chained error and leaves that file unchanged.
TEST(InstallIndexFile, SaveErrorIsTheAtomicWritesAndKeepsTheOldIndex) {
  TempDir g;
  // ".thornvale" is a file, so the folder cannot be made.
  write_file(g / ".thornvale", "x");
  auto r = save_install_index(g.path(), sample_index());
  ASSERT_FALSE(r);
  EXPECT_GE(r.error().chain().size(), 2u);
  EXPECT_EQ(read_file(g / ".thornvale"), "x");
}

TEST(InstallIndexFile, LoadIsForgiving) {
  const std::string h(64, 'a');
  struct Case {
    std::string name;
    std::optional<std::string> text;  // none: no file
    std::optional<InstallIndex> expected;  // none: the empty index
  };
  InstallIndex only_files;
  only_files.files["p"] = IndexedFile{1, 2, h};
  InstallIndex built;
  built.build = "b";
  // A repeated "build" key is rejected, while a repeated path inside files keeps the later entry.
  // The array form must hold all three values, because files is required. The mtime case is a
  // value beyond what the 128-bit field can hold.
  const std::vector<Case> cases = {
      {"no launcher folder", std::nullopt, std::nullopt},
      {"empty file", "", std::nullopt},
      {"not JSON", "install", std::nullopt},
      {"no files key", R"({"build":"b","manifest":null})", std::nullopt},
      {"files not an object", R"({"build":"b","files":[]})", std::nullopt},
      {"entry without mtime", R"({"files":{"p":{"size":1,"sha256":"x"}}})", std::nullopt},
      {"entry with a fractional size", R"({"files":{"p":{"size":1.5,"mtime":2,"sha256":"x"}}})", std::nullopt},
      {"mtime beyond 128 bits", R"({"files":{"p":{"size":1,"mtime":170141183460469231731687303715884105728,"sha256":"x"}}})", std::nullopt},
      {"text after the closing brace", R"({"files":{}} x)", std::nullopt},
      {"bad manifest", R"({"manifest":{"format":"m"},"files":{}})", std::nullopt},
      {"build a number", R"({"build":1,"files":{}})", std::nullopt},
      {"repeated field", R"({"build":"a","build":"b","files":{}})", std::nullopt},
      {"only files", R"({"files":{}})", InstallIndex{}},
      {"nulls", R"({"build":null,"manifest":null,"files":{}})", InstallIndex{}},
      {"white space and unknown keys", " {\"files\":{},\"extra\":[1],\"build\":\"b\"}\n", built},
      {"array form", R"(["b",null,{}])", built},
      {"short array form", R"(["b",null])", std::nullopt},
      {"a path listed twice: the later entry counts",
       R"({"files":{"p":{"size":9,"mtime":9,"sha256":"y"},"p":[1,2,")" + h + R"("]}})", only_files},
      {"entry as an array", R"({"files":{"p":[1,2,")" + h + R"("]}})", only_files},
      {"entry keys in any order", R"({"files":{"p":{"sha256":")" + h + R"(","mtime":2,"size":1,"x":0}}})", only_files},
  };
  // Each case gets a fresh folder, and the file is written only when the case has text.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir g;
    if (c.text) write_file(index_path(g.path()), *c.text);
    EXPECT_EQ(load_install_index(g.path()), c.expected.value_or(InstallIndex{}));
    if (c.text) {
      // A failed load must never rewrite or remove the file.
      EXPECT_EQ(read_file(index_path(g.path())), *c.text);  // left untouched
    }
  }
}

// The index is read straight from its text, falling back on the tree for
// anything else: both ways must give the same index, or the same error, for
// the index and for every text one edit away from it.
TEST(InstallIndexFile, ReadingFromTheTextAgreesWithTheTree) {
  // The seeds cover a patch, unknown keys, repeated keys, the array form and a "-0" number.
  InstallIndex with_patch = sample_index();
  with_patch.manifest->files[0].patches.push_back(Patch{"b6", "patches/x", 9, std::string(64, 'd')});
  const std::vector<std::string> seeds = {
      json::write_compact(to_json(with_patch)),
      R"({"files":{"p":{"size":1,"mtime":-2,"sha256":"x"}},"extra":{"k":[null]},"build":null,"manifest":null})",
      R"({"files":{"p":{"size":1,"mtime":2,"sha256":"x","size":1}},"build":"a","build":null})",
      R"(["b",{"format":"f","v":1,"build":"b","commit":"c","flavour":"d","created":-0,"files":[["p",1,"s",[["h",1]]]]},{}])",
  };
  // The reference path: parse into a JSON tree first, then read the record from that tree.
  auto tree = [](const std::string& t) -> Result<InstallIndex> {
    TV_ASSIGN(json::Value v, json::parse(t));
    return read_install_index(v);
  };
  ASSERT_TRUE(parse_install_index(seeds[0]));
  EXPECT_EQ(*parse_install_index(seeds[0]), with_patch);
  // Every character of a seed is deleted once and replaced once by each of these 15 characters,
  // giving 16 texts per position.
  const std::string bytes = "\"[]{},:0-1.e n\x80";
  for (const std::string& seed : seeds) {
    std::vector<std::string> texts;
    for (std::size_t i = 0; i < seed.size(); ++i) {
      texts.push_back(seed.substr(0, i) + seed.substr(i + 1));
      for (char b : bytes) {
        std::string t = seed;
        t[i] = b;
        texts.push_back(std::move(t));
      }
    }
    for (const std::string& t : texts) {
      // The two readers must agree on success, on the index produced and, on failure, on the exact
      // message.
      auto direct = parse_install_index(t), through = tree(t);
      ASSERT_EQ(direct.has_value(), through.has_value()) << t;
      if (direct)
        ASSERT_EQ(*direct, *through) << t;
      else
        ASSERT_EQ(direct.error().message(), through.error().message()) << t;
    }
  }
}

// The index and the swap journal are written straight to their text: the
// same bytes as through the tree, for nulls, escapes, patches and numbers at
// the ends of their ranges.
TEST(InstallIndexFile, WritingTheTextAgreesWithTheTree) {
  // Covers quotes, backslashes, a control character, UTF-8, and numbers at the ends of their
  // ranges, in both the manifest and the index.
  InstallIndex full = sample_index();
  ManifestFile& f = full.manifest->files[0];
  f.path = "a \"q\"\\/\n\x01\xc3\xa9.bin";
  f.size = UINT64_MAX;
  f.patches.push_back(Patch{"b6", "patches/x", 0, std::string(64, 'd')});
  full.manifest->created = INT64_MIN;
  full.files[f.path] = IndexedFile{UINT64_MAX, -static_cast<__int128>(INT64_MAX) * INT64_MAX, "\t"};
  for (const InstallIndex& index : {InstallIndex{}, sample_index(), full}) {
    std::string text;
    write_install_index_text(text, index);
    EXPECT_EQ(text, json::write_compact(to_json(index)));
    EXPECT_EQ(*parse_install_index(text), index);
    Journal journal{.build = "b", .replace = {"x", "y\"z"}, .remove = {}, .index = index};
    // The swap journal embeds the index, and the bytes saved to disk must equal the tree's compact
    // output.
    EXPECT_EQ(json::write_compact(to_json(journal)), [&] {
      TempDir g;
      EXPECT_TRUE(save_journal(g.path(), journal));
      return read_file(journal_path(g.path()));
    }());
  }
  // The manifest's own writer is held to the same agreement.
  EXPECT_EQ(write_manifest(*full.manifest), json::write_compact(to_json(*full.manifest)));
}

TEST(InstallIndexFile, UnreadableIndexIsEmpty) {
  TempDir g;
  // A folder where the file should be cannot be read, so it gives the empty index.
  fs::create_directories(index_path(g.path()));  // a folder where the file should be
  EXPECT_EQ(load_install_index(g.path()), InstallIndex{});
  // A game folder that doesn't exist also gives the empty index.
  EXPECT_EQ(load_install_index(g / "does-not-exist"), InstallIndex{});
}

// A reading counts only while the file it read is the one on disk: none,
// the same, or replaced (as every save replaces it).
TEST(InstallIndexFile, AReadingHoldsUntilTheFileChanges) {
  // Sequence: a reading taken with no file holds until a save creates one. A reading of b1 stops
  // holding once b2 replaces the file. After the file is removed, the original no-file reading
  // holds again, because both sides are now absent.
  TempDir g;
  IndexReading none = read_install_index_now(g.path());
  EXPECT_TRUE(index_unchanged_since(g.path(), none));
  InstallIndex b1;
  b1.build = "b1";
  ASSERT_TRUE(save_install_index(g.path(), b1));
  EXPECT_FALSE(index_unchanged_since(g.path(), none));

  IndexReading first = read_install_index_now(g.path());
  EXPECT_EQ(first.index, b1);
  EXPECT_TRUE(index_unchanged_since(g.path(), first));
  InstallIndex b2;
  b2.build = "b2";
  ASSERT_TRUE(save_install_index(g.path(), b2));
  EXPECT_FALSE(index_unchanged_since(g.path(), first));
  fs::remove(index_path(g.path()));
  EXPECT_TRUE(index_unchanged_since(g.path(), none));
}

}  // namespace
}  // namespace tv
