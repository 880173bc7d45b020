#include <algorithm>

#include "app/requests.h"
#include "app/signin.h"
#include "api/requests.h"
#include "commands/commands.h"

namespace tv::gui {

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

CommandResult sign_in(const shell::AppHandle& app, AppState& state) {
  // The lock is taken only for the flow's short steps, never while the
  // browser or the server is awaited.
  WithApp with_app = [&state](const std::function<void(App&)>& step) {
    auto core = state.core_app.lock();
    step(*core);
  };
  OpenPage open_page = [&app](const std::string& url) -> Result<void> {
    if (auto opened = app.open_url(url); !opened) return fail(opened.error());
    return {};
  };
  if (auto signed_in = tv::sign_in(with_app, open_page); !signed_in) return std::unexpected(signed_in.error().message());
  // Focus only: a minimised window stays minimised.
  if (auto main = app.window("main")) main->set_focus();
  return view_answer(state);
}

CommandResult sign_out(AppState& state) {
  {
    auto core = state.core_app.lock();
    // Signed out locally also when the server cannot be reached.
    (void)sign_out_account(*core);
  }
  return view_answer(state);
}

CommandResult server_status(AppState& state) {
  auto core = state.core_app.lock();
  // query_status clears the token on HTTP 401 before it returns the error.
  auto status = query_status(*core);
  if (!status) return std::unexpected(api_error_text(std::move(status).error()));
  return sorted_keys(to_json(*status));
}

CommandResult news(AppState& state) {
  auto core = state.core_app.lock();
  auto posts = fetch_news(core->api);
  if (!posts) return std::unexpected(api_error_text(std::move(posts).error()));
  json::Array out;
  for (const NewsPost& post : *posts) out.push_back(sorted_keys(to_json(post)));
  return json::Value(std::move(out));
}

}  // namespace tv::gui
