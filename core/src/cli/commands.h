// The console program's nine commands over the core App.
#pragma once

#include <optional>
#include <string>

#include "auth/signin.h"
#include "install/orchestrate.h"
#include "util/error.h"

namespace tv {

struct App;

// What a run hands the commands besides the App.
struct CommandOptions {
  // The value of --build, for install and verify.
  std::optional<std::string> build;
  SignInOptions signin;
  OrchestrationHooks install;
};

// Prints {"server": the status record or null, "signedIn": whether a token
// was held before the request}. Never fails; HTTP 401 clears the token.
Result<void> cmd_status(App& app);
// "Opening {url}", the browser through the desktop opener, then "Signed in.".
Result<void> cmd_signin(App& app, const CommandOptions& options);
Result<void> cmd_signout(App& app);
Result<void> cmd_check(App& app);
// install (verify false) and verify (verify true): the summary as JSON.
Result<void> cmd_install(App& app, bool verify, const CommandOptions& options);
// "Started pid {}".
Result<void> cmd_launch(App& app);
Result<void> cmd_rollback(App& app);
Result<void> cmd_uninstall(App& app);

}  // namespace tv
