/*
 * Runs the browser sign-in while reaching the App only through short steps, so a caller's lock
 * around each step is not held while the browser flow waits.
 */
#include "app/signin.h"

namespace tv {

Result<void> sign_in(const WithApp& with_app, const OpenPage& open_page, const SignInOptions& options) {
  Environment environment = Environment::production;
  with_app([&](App& app) { environment = app.settings.environment; });
  // Copied inside a step, so the flow never touches app.api outside with_app.
  auto client = [&] {
    ApiClient copy;
    with_app([&](App& app) { copy = app.api; });
    return copy;
  };
  TV_ASSIGN(std::string token, sign_in_with_browser(environment, client, open_page, options));
  Result<void> stored;
  with_app([&](App& app) { stored = set_token(app, std::move(token)); });
  return stored;
}

Result<void> sign_in(App& app, const OpenPage& open_page, const SignInOptions& options) {
  return sign_in([&app](const std::function<void(App&)>& step) { step(app); }, open_page, options);
}

}  // namespace tv
