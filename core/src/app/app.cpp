#include "app/app.h"

#include "auth/token_store.h"

namespace tv {

App create_app(std::optional<Environment> environment_override) {
  Settings settings = read_settings();
  if (environment_override) settings.environment = *environment_override;
  std::optional<std::string> token = load_token(settings.environment);
  ApiClient api = create_api_client(settings.environment, std::move(token));
  return App{std::move(settings), std::move(api)};
}

Result<void> set_token(App& app, std::optional<std::string> token) {
  Environment env = app.settings.environment;
  if (token)
    TV_TRY(save_token(env, *token));
  else
    delete_token(env);
  app.api.token = std::move(token);
  return {};
}

}  // namespace tv
