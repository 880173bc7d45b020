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

CoreFacts core_facts(const App& core) { return CoreFacts{core.settings, signed_in(core), game_dir(core)}; }

View build_view(bool busy, const CoreFacts& core) {
  const std::filesystem::path& dir = core.game_dir;
  View view;
  view.environment = core.settings.environment;
  view.signed_in = core.signed_in;
  view.settings = core.settings;
  view.install_dir = path_text(dir);
  // A folder in the middle of an update, a roll back or an uninstall holds
  // neither build: nothing is offered to play until an install has finished
  // it.
  const bool pending = has_pending_change(dir);
  if (!pending) view.installed_build = load_install_index(dir).build;
  view.game_installed = !pending && find_game_exe(dir).has_value();
  if (auto free = get_free_space(dir)) view.free_bytes = *free;
  view.busy = busy;
  return view;
}

View build_view(const AppState& state, const App& core) { return build_view(state.busy.load(), core_facts(core)); }

CommandResult view_answer(AppState& state, const App& core) { return to_json(build_view(state, core)); }

// --- get_view ------------------------------------------------------------------
//
// A page may ask for the View far faster than one can be built (each reads
// the whole install index), and an install holds core_app for minutes. So
// the calls that arrive together share one View, built after the last of
// them arrived; and while an install runs they do not wait for its end: the
// View is built from the core state as the install found it (its settings
// do not change until it ends), with the disk read afresh and busy set.

namespace {

void answer_all(std::vector<shell::Responder>& calls, const View& view) {
  const std::string text = json::write_compact(to_json(view));
  for (shell::Responder& r : calls) r.resolve(text);
}

// Builds Views from install_facts until no call waits; one runs at a time.
void serve_waiting(std::shared_ptr<AppState> state) {
  ViewCalls& v = state->views;
  for (;;) {
    // busy before the facts: once it reads false, the install has left its
    // final facts, so a View never shows an ended install with old settings.
    const bool busy = state->busy.load();
    std::vector<shell::Responder> calls;
    CoreFacts facts;
    {
      std::lock_guard lock(v.m);
      if (v.waiting.empty() || !v.install_facts) {
        v.building = false;
        return;
      }
      calls.swap(v.waiting);
      facts = *v.install_facts;
    }
    answer_all(calls, build_view(busy, facts));
  }
}

// With v.m held: starts the builder when calls wait and the facts are there.
void start_serving(ViewCalls& v, const shell::AppHandle& app, const std::shared_ptr<AppState>& state) {
  if (v.building || v.waiting.empty() || !v.install_facts) return;
  v.building = true;
  app.runtime().spawn([state] { serve_waiting(state); });
}

}  // namespace

void dispatch_get_view(shell::Responder reply, const shell::AppHandle& app, std::shared_ptr<AppState> state) {
  ViewCalls& v = state->views;
  std::shared_ptr<ViewCalls::Batch> batch;
  {
    std::lock_guard lock(v.m);
    if (state->busy.load()) {
      v.waiting.push_back(std::move(reply));
      start_serving(v, app, state);
      return;
    }
    if (v.open && !v.open->started) {
      v.open->calls.push_back(std::move(reply));
      return;
    }
    batch = v.open = std::make_shared<ViewCalls::Batch>();
    batch->calls.push_back(std::move(reply));
  }
  // On the thread that receives the page's messages, so the batch keeps its
  // place among the other commands in the order the page sent them.
  state->core_app.reserve().then(app.runtime(), [state, batch](CoreGuard core) {
    std::vector<shell::Responder> calls;
    {
      std::lock_guard lock(state->views.m);
      batch->started = true;
      calls.swap(batch->calls);
      if (state->views.open == batch) state->views.open.reset();
    }
    // Answered before the lock goes on, as every View answer is.
    answer_all(calls, build_view(*state, *core));
  });
}

void close_view_batch(AppState& state) {
  std::lock_guard lock(state.views.m);
  state.views.open.reset();
}

bool claim_busy(AppState& state) {
  std::lock_guard lock(state.views.m);
  if (state.busy.load()) return false;
  // The facts of an earlier install are stale now; the new install's task
  // leaves its own once it holds core_app.
  state.views.install_facts.reset();
  state.busy.store(true);
  return true;
}

void publish_install_facts(const shell::AppHandle& app, const std::shared_ptr<AppState>& state, const App& core) {
  CoreFacts facts = core_facts(core);
  std::lock_guard lock(state->views.m);
  state->views.install_facts = std::move(facts);
  start_serving(state->views, app, state);
}

}  // namespace tv::gui
