// Installed programs stay startable on Linux although the manifests carry no
// file modes: the engine gives an ELF image and a script the execute bits,
// and a verify, a repair, a patched update and a roll back keep them.
#include <gtest/gtest.h>

#include "install/engine/engine.h"
#include "install/rollback.h"
#include "testing/test_builds.h"

namespace tv {
namespace {

using namespace tv::engine_testing;
using testing::permission_bits;
namespace fs = std::filesystem;

constexpr unsigned kProgram = 0755;  // 0777 under the umask 022 of the test
constexpr unsigned kData = 0644;

std::string elf_image(std::uint64_t seed) { return std::string("\x7f" "ELF", 4) + random_bytes(200'000, seed); }

TEST(Executables, KeepTheirExecuteBitsThroughVerifyRepairUpdateAndRollBack) {
  testing::ScopedUmask umask(022);
  testing::TempDir tmp;
  const fs::path dir = tmp / "game";
  FakeContent server;
  const std::vector<FileSpec> v1 = {
      {"Binaries/game", elf_image(1)}, {"start.sh", "#!/bin/sh\necho b1\n"}, {"data.pak", random_bytes(3000, 2)}};
  const Manifest m1 = make_build("b1", v1, server);
  auto modes = [&] {
    return std::vector<unsigned>{permission_bits(dir / "Binaries/game"), permission_bits(dir / "start.sh"),
                                 permission_bits(dir / "data.pak")};
  };
  const std::vector<unsigned> expected = {kProgram, kProgram, kData};

  ASSERT_TRUE(run_install(dir, m1, server).result);
  EXPECT_EQ(modes(), expected);

  ASSERT_TRUE(run_install(dir, m1, server, {.verify = true}).result);
  EXPECT_EQ(modes(), expected);

  // A damaged program, its bits gone too, is written anew by the repair.
  testing::write_file(dir / "start.sh", "#!/bin/sh\necho XX\n");
  fs::permissions(dir / "start.sh", fs::perms(kData));
  auto repair = run_install(dir, m1, server, {.verify = true});
  ASSERT_TRUE(repair.result) << repair.result.error().report();
  EXPECT_EQ(repair.result->changed_files, 1u);
  EXPECT_EQ(modes(), expected);

  // The update rebuilds the program from a patch and moves b1's copy aside.
  std::vector<FileSpec> v2 = v1;
  v2[0].content.replace(100'000, 8, "PATCHED!");
  v2[1].content = "#!/bin/sh\necho b2\n";
  Manifest m2 = make_build("b2", v2, server);
  add_patch(m2, "Binaries/game", "b1", v1[0].content, v2[0].content, "patches/game", server);
  server.clear_requests();
  auto update = run_install(dir, m2, server);
  ASSERT_TRUE(update.result) << update.result.error().report();
  EXPECT_EQ(server.requests().front(), "patches/game");
  EXPECT_EQ(read_tree(dir), tree_of(v2));
  EXPECT_EQ(modes(), expected);

  ASSERT_TRUE(restore_previous_build(dir));
  EXPECT_EQ(read_tree(dir), tree_of(v1));
  EXPECT_EQ(modes(), expected);
}

}  // namespace
}  // namespace tv
