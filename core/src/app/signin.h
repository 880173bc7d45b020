// The browser sign-in of the App: the flow of auth/signin.h with the App's
// environment and client, and its token stored with set_token.
#pragma once

#include <functional>

#include "app/app.h"
#include "auth/signin.h"
#include "util/error.h"

namespace tv {

// Runs one short step with the App. The window program takes its core-state
// lock around each step, so the lock is never held while the browser, the
// player or the server is awaited.
using WithApp = std::function<void(const std::function<void(App&)>& step)>;

// Reads the environment, opens the page, takes a copy of the App's client for
// the code exchange and stores the token; each App step goes through
// `with_app`. A failed store leaves the App's previous token in place.
Result<void> sign_in(const WithApp& with_app, const OpenPage& open_page, const SignInOptions& options = {});
// For an owner of the App that needs no lock (the console program).
Result<void> sign_in(App& app, const OpenPage& open_page, const SignInOptions& options = {});

}  // namespace tv
