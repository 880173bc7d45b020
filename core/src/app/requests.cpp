/*
 * Wraps server requests around the App so that an answer of 401, or a sign-out, clears the token
 * through set_token.
 */
#include "app/requests.h"

#include "api/requests.h"

namespace tv {

Result<Status> query_status(App& app) {
  auto status = fetch_status(app.api);
  if (!status) {
    const ApiFailure* failure = status.error().api_failure();
    // The sign-out's own result is dropped; the status error is returned either way.
    if (failure && failure->status == 401) (void)set_token(app, std::nullopt);
  }
  return status;
}

Result<Channel> fetch_channel_info(const App& app) { return fetch_channel(app.api, app.settings.channel); }

Result<void> sign_out_account(App& app) {
  (void)call_api(app.api, HttpMethod::Post, "/auth/signout", json::Value(json::Object{}));
  return set_token(app, std::nullopt);
}

}  // namespace tv
