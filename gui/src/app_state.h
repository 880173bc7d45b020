// The window program's one shared object, which every command task and the
// install task reach through the shell.
#pragma once

#include <atomic>
#include <memory>

#include "app/app.h"
#include "install/engine/engine.h"
#include "shell/tasks.h"

namespace tv::gui {

struct AppState {
  explicit AppState(App app) : core_app(std::move(app)), install_control(std::make_shared<InstallControl>()) {}

  // Taken in arrival order and held across server calls; a running install
  // holds it from its start to its end.
  shell::AsyncMutex<App> core_app;
  // Held only for short steps that never wait, so a pause or cancel reaches
  // a running install at once. Lock order: core_app first.
  shell::AsyncMutex<std::shared_ptr<InstallControl>> install_control;
  // Set by start_install, cleared by the install task once it has released
  // core_app; guarded by neither lock.
  std::atomic<bool> busy{false};
};

}  // namespace tv::gui
