#include "app/update_check.h"
#include "commands/commands.h"
#include "platform/system.h"

namespace tv::gui {

void save_settings(CommandCall call, const SaveSettingsArgs& args) {
  std::move(call).with_core([args](AppState& state, App& core) -> CommandResult {
    Settings& s = core.settings;
    if (args.channel) s.channel = *args.channel;
    if (args.install_dir) s.install_dir = platform::path_from_utf8(*args.install_dir);
    if (args.bandwidth_limit) {
      s.bandwidth_limit = *args.bandwidth_limit;
      // Lock order: core_app, then install_control. A running install holds
      // core_app, so this reaches only the control of an install that ended;
      // the next install starts from the saved limit. install_control is
      // only ever held for steps that never wait, so this lock is brief.
      auto control = state.install_control.lock();
      (*control)->bandwidth_limit = *args.bandwidth_limit;
    }
    if (args.auto_update) s.auto_update = *args.auto_update;
    // Written also for {}; the changes in memory stay when the write fails.
    if (auto saved = write_settings(core); !saved) return std::unexpected(saved.error().message());
    return view_answer(state, core);
  });
}

void check_update(CommandCall call) {
  std::move(call).with_core([](AppState&, App& core) -> CommandResult {
    auto check = check_for_update(core);
    if (!check) return std::unexpected(check.error().message());
    return to_json(*check);
  });
}

}  // namespace tv::gui
