/*
 * Builds the core App from its services and changes it afterwards: create_app applies the
 * environment override before loading that environment's token and building the client for it, and
 * set_token changes the vault before the App's token.
 */
#include "app/app.h"

namespace tv {

App create_app(std::optional<Environment> environment_override, AppServices services) {
  Settings settings = read_settings(services.data_dir);
  if (environment_override) settings.environment = *environment_override;
  TokenStore tokens(std::move(services.vault), std::move(services.token_file));
  std::optional<std::string> token = tokens.load_token(settings.environment);
  ApiClient api = create_api_client(settings.environment, std::move(token), std::move(services.http));
  return App{std::move(settings), std::move(api), std::move(services.data_dir), std::move(tokens)};
}

Result<void> set_token(App& app, std::optional<std::string> token) {
  Environment env = app.settings.environment;
  if (token)
    TV_TRY(app.tokens.save_token(env, *token));
  else
    app.tokens.delete_token(env);
  // Reached after a sign-in only when the save succeeded, since TV_TRY returns early otherwise. A
  // sign-out always reaches it, because the deletion's outcome is not checked here.
  app.api.token = std::move(token);
  return {};
}

bool signed_in(const App& app) { return app.api.token.has_value(); }

std::filesystem::path game_dir(const App& app) { return resolve_game_dir(app.data_dir, app.settings); }

Result<void> write_settings(const App& app) {
  // The window shows only the outermost text: "replace {path}" alone would
  // not say why.
  auto saved = write_settings(app.data_dir, app.settings);
  if (!saved) return fail(std::move(saved.error()).with_cause_shown());
  return saved;
}

}  // namespace tv
