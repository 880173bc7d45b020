#include "app/game.h"
#include "commands/commands.h"
#include "install/rollback.h"
#include "install/uninstall.h"

namespace tv::gui {

CommandResult rollback(AppState& state) {
  {
    auto core = state.core_app.lock();
    // The settings keep naming the build that was rolled back.
    if (auto restored = restore_previous_build(game_dir(*core)); !restored)
      return std::unexpected(restored.error().message());
  }
  return view_answer(state);
}

CommandResult uninstall(AppState& state) {
  {
    auto core = state.core_app.lock();
    if (auto removed = remove_installation(game_dir(*core)); !removed) return std::unexpected(removed.error().message());
    // installed_channel stays, so the next install knows where it came from.
    core->settings.installed_build.reset();
    if (auto saved = write_settings(*core); !saved) return std::unexpected(saved.error().message());
  }
  return view_answer(state);
}

CommandResult launch(const shell::AppHandle& app, AppState& state) {
  auto core = state.core_app.lock();
  auto started = launch_game(*core);
  if (!started) return std::unexpected(started.error().message());
  // The launcher keeps nothing of the game's process and never waits for
  // it; it is reaped when it ends. Minimised only after a successful start,
  // while the lock is still held.
  platform::release_process(*started);
  if (auto main = app.window("main")) main->minimize();
  return nullptr;
}

}  // namespace tv::gui
