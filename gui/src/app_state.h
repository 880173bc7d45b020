// The window program's one shared object, which every command task and the
// install task reach through the shell.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "app/app.h"
#include "install/engine/engine.h"
#include "shell/shell.h"
#include "shell/tasks.h"

namespace tv::gui {

// What a View takes from the core state, copied while core_app is held.
struct CoreFacts {
  Settings settings;
  bool signed_in = false;
  std::filesystem::path game_dir;
};

// get_view's calls on their way to a View that answers them together
// (commands/view.cpp). Guarded by `m`, which is held only for short steps
// that never wait, and never while core_app is awaited.
struct ViewCalls {
  struct Batch {
    std::vector<shell::Responder> calls;
    bool started = false;  // its View is being built: later calls wait for the next
  };
  std::mutex m;
  // The newest batch that stands in core_app's queue; a call joins it while
  // no other command has arrived since, so it sees what it would have seen
  // with a place of its own.
  std::shared_ptr<Batch> open;
  // While an install task holds core_app: the core state as the install
  // found it and, once it has finished, as it leaves it. None from
  // start_install until the task has the lock.
  std::optional<CoreFacts> install_facts;
  // Calls that came while busy was set, for the next View from install_facts.
  std::vector<shell::Responder> waiting;
  bool building = false;
};

struct AppState {
  explicit AppState(App app) : core_app(std::move(app)), install_control(std::make_shared<InstallControl>()) {}

  // Taken in arrival order and held across server calls; a running install
  // holds it from its start to its end.
  shell::AsyncMutex<App> core_app;
  // Held only for short steps that never wait, so a pause or cancel reaches
  // a running install at once. Lock order: core_app first.
  shell::AsyncMutex<std::shared_ptr<InstallControl>> install_control;
  // Set by start_install, cleared by the install task once it has released
  // core_app; guarded by neither lock (start_install sets it under
  // views.m, so that a View never pairs it with the facts of an earlier
  // install).
  std::atomic<bool> busy{false};
  ViewCalls views;
};

}  // namespace tv::gui
