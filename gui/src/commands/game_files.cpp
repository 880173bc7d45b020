#include "app/game.h"
#include "commands/commands.h"
#include "install/rollback.h"
#include "install/uninstall.h"

namespace tv::gui {

void rollback(CommandCall call) {
  std::move(call).with_core([](AppState& state, App& core) -> CommandResult {
    // The settings keep naming the build that was rolled back.
    if (auto restored = restore_previous_build(game_dir(core)); !restored)
      return std::unexpected(restored.error().message());
    return view_answer(state, core);
  });
}

void uninstall(CommandCall call) {
  std::move(call).with_core([](AppState& state, App& core) -> CommandResult {
    if (auto removed = remove_installation(game_dir(core)); !removed) return std::unexpected(removed.error().message());
    // installed_channel stays, so the next install knows where it came from.
    core.settings.installed_build.reset();
    if (auto saved = write_settings(core); !saved) return std::unexpected(saved.error().message());
    return view_answer(state, core);
  });
}

void launch(CommandCall call) {
  std::move(call).core_then([](CommandCall call, CoreGuard core) {
    auto started = launch_game(*core);
    if (!started) return call.answer(std::unexpected(started.error().message()));
    // The launcher keeps nothing of the game's process and never waits for
    // it; it is reaped when it ends. Minimised only after a successful start,
    // while the lock is still held.
    platform::release_process(*started);
    if (auto main = call.app.window("main")) main->minimize();
    call.answer(nullptr);
  });
}

}  // namespace tv::gui
