// Browser sign-in: the website's sign-in page is opened with a PKCE challenge
// and a state value, the authorisation code comes back on a one-off loopback
// listener, and is exchanged at the API for the account token.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "api/api_client.h"
#include "config/settings.h"
#include "util/error.h"

namespace tv {

// Opens the sign-in page; a failure's text ends the sign-in.
using OpenPage = std::function<Result<void>(const std::string& url)>;

struct SignInOptions {
  // How long to wait for a usable callback once the page is open.
  std::chrono::milliseconds deadline{600'000};
};

// The browser sign-in against the site of `environment`: opens the page with
// a fresh PKCE challenge, waits for the callback on a loopback listener and
// exchanges its code for the account token, which it returns; storing the
// token is the caller's. `client` is asked for the client of the exchange
// once the page is open, so that a caller holding a lock around the App need
// only hold it for that short step.
Result<std::string> sign_in_with_browser(Environment environment, const std::function<ApiClient()>& client,
                                         const OpenPage& open_page, const SignInOptions& options = {});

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
