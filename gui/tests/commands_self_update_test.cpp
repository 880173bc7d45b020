// Self-update end to end: a copy of the window program, driven through its
// page, updates itself from the reference server's feed (signed with the dev
// updater key) and restarts into the new executable; a
// download that does not verify writes nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "window_driver.h"

namespace tv::window_test {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

TEST(SelfUpdate, ARefusedDownloadWritesNothingAndAGoodOneReplacesAndRestarts) {
  testing::TempDir tmp;
  VirtualDisplay display(tmp / "display");
  // The launcher under test is a copy, which the update may replace.
  fs::path exe = tmp / "bin" / "thornvale_launcher";
  fs::create_directories(exe.parent_path());
  fs::copy_file(launcher_program(), exe);
  testing::ScopedEnv launcher("TV_LAUNCHER", exe.string());
  const std::string original = testing::read_file(exe);

  // The new "launcher" records that it was started, with its arguments.
  fs::path marker = tmp / "restarted";
  e2e::write_script(tmp / "new_launcher", "echo started \"$@\" > '" + marker.string() + "'\n");
  e2e::Devserver server(tmp / "server",
                        json::write_indented(json::Value::object({
                            {"store", "store"},
                            {"environments", json::Value::object({{"production",
                                                                   json::Value::object({{"update",
                                                                                         json::Value::object({
                                                                                             {"version", "0.2.0"},
                                                                                             {"linuxArtefact", (tmp / "new_launcher").string()},
                                                                                         })}})}})},
                        })));

  Window w(tmp / "out", launcher_env(display, tmp / "data"));
  Reply check = w.invoke("self_update", R"({"installNow":false})");
  ASSERT_TRUE(check.ok) << check.text();
  EXPECT_EQ(check.value, json::Value("0.2.0"));

  // One byte of the artefact changed on the way: refused before anything is written.
  server.set_faults(R"({"rules":[{"prefix":"/launcher/download/","corrupt":true}]})");
  Reply refused = w.invoke("self_update", R"({"installNow":true})");
  EXPECT_FALSE(refused.ok);
  EXPECT_THAT(refused.text(), HasSubstr("signature"));
  EXPECT_EQ(testing::read_file(exe), original);
  for (auto& entry : fs::directory_iterator(exe.parent_path())) EXPECT_EQ(entry.path(), exe);

  // The feed answering 404: the updater's text, nothing written.
  server.set_faults(R"({"rules":[{"path":"/launcher/latest.json","status":404}]})");
  Reply missing = w.invoke("self_update", R"({"installNow":true})");
  EXPECT_FALSE(missing.ok);
  EXPECT_THAT(missing.text(), HasSubstr("answered 404"));
  EXPECT_EQ(testing::read_file(exe), original);

  // A good update: no answer; the new executable is in place and started.
  server.set_faults("{}");
  w.execute("window.thornvale.invoke('self_update', {installNow: true}); return null;");
  EXPECT_TRUE(eventually([&] { return fs::exists(marker) && fs::file_size(marker) > 0; }));
  EXPECT_EQ(testing::read_file(exe), testing::read_file(tmp / "new_launcher"));
  EXPECT_THAT(testing::read_file(marker), HasSubstr("started"));
}

}  // namespace
}  // namespace tv::window_test
