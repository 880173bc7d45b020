// Browser sign-in: the website's sign-in page is opened with a PKCE challenge
// and a state value, the authorisation code comes back on a one-off loopback
// listener, and is exchanged at the API for the account token.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app/settings.h"
#include "util/error.h"

namespace tv {

struct App;

// Opens the sign-in page; a failure's text ends the sign-in.
using OpenPage = std::function<Result<void>(const std::string& url)>;

// Runs one short step with the App. The window program takes its core-state
// lock around each step, so the lock is never held while the browser, the
// player or the server is awaited.
using WithApp = std::function<void(const std::function<void(App&)>& step)>;

struct SignInOptions {
  // How long to wait for a usable callback once the page is open.
  std::chrono::milliseconds deadline{600'000};
};

Result<void> sign_in_with_browser(const WithApp& with_app, const OpenPage& open_page,
                                  const SignInOptions& options = {});
// For an owner of the App that needs no lock (the console program).
Result<void> sign_in_with_browser(App& app, const OpenPage& open_page, const SignInOptions& options = {});

// --- Pieces of the flow, public for their tests ----------------------------

// The website origin of an environment.
std::string site_base(Environment environment);

// "{site}/launcher/signin?challenge=..&redirect_uri=..&state=.." in form encoding.
std::string signin_page_url(std::string_view site, std::string_view challenge, std::string_view redirect_uri,
                            std::string_view state);

// The value of the first pair named `name` in a URL's query (the text after
// "?", without the fragment): pairs split at "&", empty pieces skipped, each
// split at its first "=", both halves form-decoded with invalid UTF-8 made
// U+FFFD, names compared byte for byte.
std::optional<std::string> find_query_param(std::string_view query, std::string_view name);

// UTF-8 text with every invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The listener reads a request up to the end of its first line, or this
// many bytes, whichever comes first.
inline constexpr std::size_t kMaxCallbackRequest = 8192;

// What the listener makes of the start of one request: its first line's
// second white-space separated piece is the target; "/callback..." targets
// with "code" and "state" are a callback, with "error" (or a target that does
// not parse) they end the sign-in; other targets are not found; a line
// without a target, or a callback without code or state, is ignored.
struct CallbackRequest {
  enum class Kind { Ignore, NotFound, Callback, End };
  Kind kind = Kind::Ignore;
  std::string code, state;  // of a callback
  Error error;              // what ends the sign-in
};
CallbackRequest read_callback_request(std::string_view bytes);

// The answer page with its title and body filled in.
std::string answer_page(std::string_view title, std::string_view body);
// The page as a whole HTTP/1.1 200 answer.
std::string page_answer(std::string_view page);
// The HTTP/1.1 404 answer for every other target.
extern const std::string_view kNotFoundAnswer;

}  // namespace tv
