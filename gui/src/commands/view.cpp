#include "commands/view.h"

#include "auth/signin.h"
#include "commands/commands.h"
#include "install/game.h"
#include "install/index.h"
#include "install/pending.h"
#include "config/fs.h"

namespace tv::gui {

namespace {

std::string path_text(const std::filesystem::path& p) { return utf8_lossy(p.native()); }

json::Value settings_json(const Settings& s) {
  if (auto v = settings_to_json(s)) return std::move(*v);
  // An install folder without a Unicode form: the View shows it with
  // replacement characters rather than fail.
  Settings without = s;
  without.install_dir.reset();
  json::Value v = *settings_to_json(without);
  for (auto& [key, value] : v.as_object())
    if (key == "install_dir") value = path_text(*s.install_dir);
  return v;
}

}  // namespace

json::Value to_json(const View& view) {
  return json::Value::object({
      {"environment", environment_name(view.environment)},
      {"version", view.version},
      {"signedIn", view.signed_in},
      {"settings", settings_json(view.settings)},
      {"installDir", view.install_dir},
      {"installedBuild", view.installed_build},
      {"gameInstalled", view.game_installed},
      {"freeBytes", view.free_bytes},
      {"busy", view.busy},
  });
}

View build_view(const AppState& state, const App& core) {
  const std::filesystem::path dir = game_dir(core);
  View view;
  view.environment = core.settings.environment;
  view.signed_in = signed_in(core);
  view.settings = core.settings;
  view.install_dir = path_text(dir);
  // A folder in the middle of an update or a roll back holds neither build:
  // nothing is offered to play until an install has finished it.
  const bool pending = has_pending_change(dir);
  if (!pending) view.installed_build = load_install_index(dir).build;
  view.game_installed = !pending && find_game_exe(dir).has_value();
  if (auto free = get_free_space(dir)) view.free_bytes = *free;
  view.busy = state.busy.load();
  return view;
}

CommandResult view_answer(AppState& state, const App& core) { return to_json(build_view(state, core)); }

void get_view(CommandCall call) {
  std::move(call).with_core([](AppState& state, App& core) { return view_answer(state, core); });
}

}  // namespace tv::gui
