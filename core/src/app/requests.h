// The server requests that work on the core App: the account status with its
// sign-out on 401, the settings' channel, and the server sign-out.
#pragma once

#include "api/records.h"
#include "app/app.h"
#include "util/error.h"

namespace tv {

// The account status. An answer of HTTP 401 clears the token first (in the
// App and in the vault); the error is returned either way.
Result<Status> query_status(App& app);

// The channel record of the settings' channel.
Result<Channel> fetch_channel_info(const App& app);

// Tells the server (with the token, if any; its answer is ignored), then
// clears the token locally. Only the local clearing can fail.
Result<void> sign_out_account(App& app);

}  // namespace tv
