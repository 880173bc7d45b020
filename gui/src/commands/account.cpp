#include <algorithm>
#include <charconv>

#include "app/requests.h"
#include "auth/signin.h"
#include "api/requests.h"
#include "commands/commands.h"
#include "platform/system.h"

namespace tv::gui {

namespace {

SignInOptions signin_options() {
  SignInOptions options;
#ifdef TV_TEST_HOOKS
  // Test builds only, as in the console program: a sign-in that no browser
  // answers ends after this many milliseconds instead of ten minutes.
  if (auto v = platform::env_var("THORNVALE_TEST_SIGNIN_DEADLINE_MS")) {
    std::uint64_t ms = 0;
    auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), ms);
    if (ec == std::errc() && end == v->data() + v->size()) options.deadline = std::chrono::milliseconds(ms);
  }
#endif
  return options;
}

}  // namespace

json::Value sorted_keys(json::Value v) {
  if (v.is_array())
    for (json::Value& e : v.as_array()) e = sorted_keys(std::move(e));
  if (v.is_object()) {
    json::Object& members = v.as_object();
    for (auto& [key, value] : members) value = sorted_keys(std::move(value));
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  }
  return v;
}

std::string api_error_text(Error error) { return error.message(); }

void sign_in(CommandCall call) {
  // The lock is taken only for the flow's short steps, never while the
  // browser or the server is awaited.
  std::move(call).core_then([](CommandCall call, CoreGuard core) {
    const Environment environment = core->settings.environment;
    const ApiClient client = core->api;
    core.unlock();
    OpenPage open_page = [&app = call.app](const std::string& url) -> Result<void> {
      if (auto opened = app.open_url(url); !opened) return fail(opened.error());
      return {};
    };
    auto token = sign_in_with_browser(environment, [&] { return client; }, open_page, signin_options());
    if (!token) return call.answer(std::unexpected(token.error().message()));
    std::move(call).core_then([token = std::move(*token)](CommandCall call, CoreGuard core) mutable {
      // A failed store leaves the previous token in place.
      if (auto stored = set_token(*core, std::move(token)); !stored)
        return call.answer(std::unexpected(stored.error().message()));
      CommandResult view = view_answer(*call.state, *core);
      core.unlock();
      // Focus only: a minimised window stays minimised.
      if (auto main = call.app.window("main")) main->set_focus();
      call.answer(std::move(view));
    });
  });
}

void sign_out(CommandCall call) {
  std::move(call).with_core([](AppState& state, App& core) {
    // Signed out locally also when the server cannot be reached.
    (void)sign_out_account(core);
    return view_answer(state, core);
  });
}

void server_status(CommandCall call) {
  std::move(call).with_core([](AppState&, App& core) -> CommandResult {
    // query_status clears the token on HTTP 401 before it returns the error.
    auto status = query_status(core);
    if (!status) return std::unexpected(api_error_text(std::move(status).error()));
    return sorted_keys(to_json(*status));
  });
}

void news(CommandCall call) {
  std::move(call).with_core([](AppState&, App& core) -> CommandResult {
    auto posts = fetch_news(core.api);
    if (!posts) return std::unexpected(api_error_text(std::move(posts).error()));
    json::Array out;
    for (const NewsPost& post : *posts) out.push_back(sorted_keys(to_json(post)));
    return json::Value(std::move(out));
  });
}

}  // namespace tv::gui
