#include "install_task.h"

#include "app/game.h"
#include "commands/view.h"
#include "install/orchestrate.h"

namespace tv::gui {

void append_progress_text(std::string& out, const InstallProgress& p) {
  // Written straight, without a tree: the install's own thread makes every
  // report, thousands of them for a build of many small files.
  out += "{\"phase\":";
  json::append_string(out, phase_name(p.phase));
  out += ",\"build\":";
  json::append_string(out, p.build);
  fmt::format_to(std::back_inserter(out),
                 ",\"done_bytes\":{},\"total_bytes\":{},\"files_done\":{},\"files_total\":{},"
                 "\"bytes_per_second\":{},\"downloaded_bytes\":{},\"message\":",
                 p.done_bytes, p.total_bytes, p.files_done, p.files_total, p.bytes_per_second, p.downloaded_bytes);
  if (p.message)
    json::append_string(out, *p.message);
  else
    out += "null";
  out.push_back('}');
}

json::Value error_payload(const Error& e) {
  return json::Value::object({{"cancelled", e.is(ErrorKind::Cancelled)}, {"message", e.message()}});
}

void EmitProgress::operator()(const InstallProgress& p) {
  // One text, written again for every report: the shell copies it.
  text_.clear();
  append_progress_text(text_, p);
  app_.emit("install-progress", text_);
}

void run_install_task(shell::AppHandle app, bool verify, std::shared_ptr<InstallControl> control) {
  std::shared_ptr<AppState> state = app.state<AppState>();
  // Waits for core_app as a queued continuation, holding no worker meanwhile.
  state->core_app.lock_then(app.runtime(), [app, state, verify, control = std::move(control)](
                                               shell::AsyncMutex<App>::Guard core) mutable {
    // get_view answers from these meanwhile, without waiting for the end.
    publish_install_facts(app, state, *core);
    auto emit = std::make_shared<EmitProgress>(app);
    ProgressFn progress = [emit](const InstallProgress& p) { (*emit)(p); };
    Result<InstallSummary> result = install_channel_build(*core, std::nullopt, verify, std::move(control), progress);
    // Fixed order: when the page hears the outcome, the lock is free and busy
    // is clear, so the View it then asks for shows the install as ended. A
    // View asked for before busy clears shows the settings the install left.
    publish_install_facts(app, state, *core);
    core.unlock();
    state->busy.exchange(false);
    if (result)
      app.emit("install-done", json::write_compact(summary_json(*result)));
    else
      app.emit("install-error", json::write_compact(error_payload(result.error())));
  });
}

}  // namespace tv::gui
