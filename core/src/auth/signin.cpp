/*
 * Runs the browser sign-in and holds its testable pieces. sign_in_with_browser opens a loopback
 * acceptor on a port the system picks and builds the sign-in URL from fresh PKCE values and that
 * port. It opens the URL, then lets CallbackWaiter serve connections on one io_context until a
 * callback, an ending request or the deadline. Each request's first line goes through
 * read_callback_request, which uses utf8_lossy, second_piece, callback_query and find_query_param.
 * The accepted callback's socket stays open through the state check and the code exchange, so the
 * browser tab shows the outcome.
 */
#include "auth/signin.h"

#include <array>
#include <memory>
#include <utility>

#include <asio.hpp>
#include <curl/curl.h>
#include <fmt/core.h>

#include "api/api_client.h"
#include "auth/pkce.h"
#include "config/origins.h"
#include "util/codec.h"
#include "util/handle.h"
#include "util/json.h"
#include "util/text.h"

namespace tv {

using asio::ip::tcp;

// Defined outside the unnamed namespace because the header declares it extern for the tests.
const std::string_view kNotFoundAnswer = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";

namespace {

constexpr std::string_view kPageTemplate =
    "<!doctype html><meta charset=\"utf-8\"><title>Thornvale</title>"
    "<body style=\"margin:0;display:grid;place-items:center;height:100vh;background:#0f1714;color:#efe6d2;"
    "font:18px Georgia,serif\"><div style=\"text-align:center\">"
    "<p style=\"font:600 12px Arial;letter-spacing:.2em;color:#e0a84a\">THORNVALE</p>"
    "<h1 style=\"font-weight:600\">__TITLE__</h1><p style=\"opacity:.75\">__BODY__</p></div></body>";

constexpr std::string_view kFailedTitle = "Sign-in failed";

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // Searching again from pos + to.size() skips the inserted text, so a replacement that contains
  // `from` is not replaced again.
  for (std::size_t pos = s.find(from); pos != std::string::npos; pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// The second white-space separated piece of a valid UTF-8 line.
std::optional<std::string> second_piece(std::string_view line) {
  std::vector<std::string> pieces;
  std::string current;
  // Example: "GET /callback?x HTTP/1.1" yields "GET", then "/callback?x", and the loop stops
  // there. A bare "GET" yields one piece and so no target.
  for (std::size_t i = 0; i < line.size();) {
    std::size_t start = i;
    auto cp = decode_utf8(line, i);
    if (!cp) ++i;  // not expected: the line has been made valid UTF-8
    if (cp && is_unicode_white_space(*cp)) {
      if (!current.empty()) pieces.push_back(std::move(current));
      current.clear();
      // Stops once the second piece is complete; the rest of the line is never split.
      if (pieces.size() == 2) break;
    } else {
      current.append(line.substr(start, i - start));
    }
  }
  if (!current.empty()) pieces.push_back(std::move(current));
  if (pieces.size() < 2) return std::nullopt;
  return pieces[1];
}

// The query of "http://127.0.0.1" + target, as the URL parser splits it.
Result<std::string> callback_query(const std::string& target) {
  CHandle<CURLU, curl_url_cleanup> url(curl_url());
  if (!url) return fail("out of memory");
  // The fixed origin only lets the URL parser accept a path-only target. A target it rejects, such
  // as one holding a control byte, becomes an error that ends the sign-in.
  std::string full = "http://127.0.0.1" + target;
  if (CURLUcode rc = curl_url_set(url.get(), CURLUPART_URL, full.c_str(), 0); rc != CURLUE_OK)
    return fail(curl_url_strerror(rc));
  char* query = nullptr;
  CURLUcode rc = curl_url_get(url.get(), CURLUPART_QUERY, &query, 0);
  // A target without "?" has an empty query, so the callback is later ignored for lacking code and
  // state.
  if (rc == CURLUE_NO_QUERY) return std::string();
  if (rc != CURLUE_OK) return fail(curl_url_strerror(rc));
  std::string out(query);
  curl_free(query);
  return out;
}

void write_ignoring_errors(tcp::socket& socket, std::string_view bytes) {
  asio::error_code ec;
  asio::write(socket, asio::buffer(bytes.data(), bytes.size()), ec);
}

void close_quietly(tcp::socket& socket) {
  asio::error_code ec;
  socket.shutdown(tcp::socket::shutdown_both, ec);
  socket.close(ec);
}

struct Callback {
  tcp::socket socket;
  std::string code;
  std::string state;
};

// Serves loopback connections until one brings a usable callback, something
// ends the sign-in, or the deadline passes. The connections are served side
// by side: one that sends nothing (a browser's speculative extra connection)
// must not hold up the callback behind it.
class CallbackWaiter {
 public:
  CallbackWaiter(asio::io_context& io, tcp::acceptor& acceptor) : io_(io), acceptor_(acceptor), timer_(io) {}

  // The timer keeps io_.run busy until stop, and stop runs only after result_ is set, either here
  // on expiry or in finish. So *result_ always holds a value when run returns.
  Result<Callback> run(std::chrono::milliseconds deadline) {
    timer_.expires_after(deadline);
    timer_.async_wait([this](const asio::error_code& ec) {
      // A cancelled timer reports an error, and a result already set means the sign-in ended
      // first; neither may overwrite it.
      if (ec || result_) return;
      result_ = fail("sign-in timed out");
      stop();
    });
    accept_next();
    io_.run();
    return std::move(*result_);
  }

 private:
  struct Connection {
    explicit Connection(asio::io_context& io) : socket(io) {}
    tcp::socket socket;
    std::string request;
    std::array<char, 2048> piece{};
  };
  using ConnectionPtr = std::shared_ptr<Connection>;

  void accept_next() {
    // The shared_ptr captured by each handler keeps the connection alive while its operations are
    // pending.
    auto c = std::make_shared<Connection>(io_);
    acceptor_.async_accept(c->socket, [this, c](const asio::error_code& ec) {
      // After stop cancels the acceptor, its handler still runs; result_ being set tells it to do
      // nothing more.
      if (result_) return;
      if (ec) return finish(fail(Error::from_error_code(ec)));
      open_.push_back(c);
      read_more(c);
      // The next accept is queued right away, so one idle connection does not stop others from
      // being served.
      accept_next();
    });
  }

  // Reads until the request line has ended, 8,192 bytes have come, or the
  // browser stops sending; a request line may arrive in several segments.
  void read_more(const ConnectionPtr& c) {
    // Example: after four full reads of 2048 bytes the request holds 8192, and the check below
    // stops reading. Before that, room is always at least one byte.
    std::size_t room = std::min(c->piece.size(), kMaxCallbackRequest - c->request.size());
    c->socket.async_read_some(asio::buffer(c->piece.data(), room), [this, c](const asio::error_code& ec, std::size_t n) {
      if (result_) return;
      // On an error nothing is appended, and what has come so far is judged as it is.
      if (!ec) c->request.append(c->piece.data(), n);
      bool line_ended = c->request.find('\n') != std::string::npos;
      if (!ec && n > 0 && !line_ended && c->request.size() < kMaxCallbackRequest) return read_more(c);
      on_request(c);
    });
  }

  void on_request(const ConnectionPtr& c) {
    // Leaves open_ before the socket is closed or moved into the result, so stop cannot close a
    // socket that finish handed on.
    std::erase(open_, c);
    CallbackRequest r = read_callback_request(c->request);
    switch (r.kind) {
      case CallbackRequest::Kind::Ignore:
        close_quietly(c->socket);
        return;
      case CallbackRequest::Kind::NotFound:
        write_ignoring_errors(c->socket, kNotFoundAnswer);
        close_quietly(c->socket);
        return;
      case CallbackRequest::Kind::End:
        // An ending request gets no answer page; the connection is just closed.
        close_quietly(c->socket);
        return finish(fail(std::move(r.error)));
      case CallbackRequest::Kind::Callback:
        // The socket moves into the result so the outcome page can be written after the state
        // check and the exchange. The state itself is checked only by the caller.
        return finish(Callback{std::move(c->socket), std::move(r.code), std::move(r.state)});
    }
  }

  // The first finish wins: later handlers see result_ and return.
  void finish(Result<Callback> r) {
    result_ = std::move(r);
    stop();
  }

  // Lets io_.run() return: every pending operation ends at once.
  void stop() {
    asio::error_code ignored;
    timer_.cancel();
    acceptor_.cancel(ignored);
    // Closing the unread connections makes their pending reads complete with errors, so io_.run
    // can run out of work.
    for (const ConnectionPtr& c : open_) close_quietly(c->socket);
    open_.clear();
  }

  asio::io_context& io_;
  tcp::acceptor& acceptor_;
  asio::steady_timer timer_;
  std::vector<ConnectionPtr> open_;  // accepted, request not yet read
  std::optional<Result<Callback>> result_;
};

void answer_and_close(tcp::socket& socket, std::string_view title, std::string_view body) {
  write_ignoring_errors(socket, page_answer(answer_page(title, body)));
  close_quietly(socket);
}

}  // namespace

std::string site_base(Environment environment) { return server_origins(environment).site; }

// The pairs are form-encoded in this order; the test shows ":" and "/" of the redirect URI as %3A
// and %2F.
std::string signin_page_url(std::string_view site, std::string_view challenge, std::string_view redirect_uri,
                            std::string_view state) {
  const std::pair<std::string, std::string> pairs[] = {
      {"challenge", std::string(challenge)},
      {"redirect_uri", std::string(redirect_uri)},
      {"state", std::string(state)},
  };
  return fmt::format("{}/launcher/signin?{}", site, form_encode(pairs));
}

std::string utf8_lossy(std::string_view s) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  // ASCII bytes are copied as they are; only bytes of 0x80 and above start the checks below.
  while (i < s.size()) {
    unsigned char c = byte(i);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // Length and the allowed range of the second byte (which rules out
    // overlong forms, surrogates and code points above U+10FFFF).
    int len = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    }
    // A byte that cannot lead a sequence, such as a stray continuation byte or C0, becomes one
    // U+FFFD and only that byte is consumed. Thus "\xC0\xAF" gives two replacements.
    if (len == 0) {
      out += kReplacement;
      ++i;
      continue;
    }
    // A maximal valid prefix of a sequence is replaced by one U+FFFD.
    std::size_t k = 1;
    bool ok = true;
    for (; k < static_cast<std::size_t>(len); ++k) {
      if (i + k >= s.size()) {
        ok = false;
        break;
      }
      unsigned char b = byte(i + k);
      unsigned char min = k == 1 ? lo : 0x80, max = k == 1 ? hi : 0xBF;
      if (b < min || b > max) {
        ok = false;
        break;
      }
    }
    if (ok) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      out += kReplacement;
      // Consumes only the bytes that were valid so far. Example: "\xF0\x9F\x98x" fails at k = 3 on
      // 'x', so one U+FFFD replaces three bytes and 'x' is read next. For "\xED\xA0\x80", A0
      // exceeds the 0x9F limit at k = 1, so each of the three bytes gets its own replacement.
      i += k;
    }
  }
  return out;
}

std::optional<std::string> find_query_param(std::string_view query, std::string_view name) {
  // Pairs are tried in query order, so the first pair with a matching name wins, and later
  // duplicates are never seen.
  for (const auto& [key, value] : form_decode(query))
    if (utf8_lossy(key) == name) return utf8_lossy(value);
  return std::nullopt;
}

CallbackRequest read_callback_request(std::string_view bytes) {
  // Making the bytes valid UTF-8 first meets second_piece's precondition. Only the first line is
  // examined, with a trailing CR dropped.
  std::string text = utf8_lossy(bytes);
  std::string_view line(text);
  line = line.substr(0, line.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);

  CallbackRequest out;
  auto target = second_piece(line);
  if (!target) return out;
  // Only the prefix is checked, so "/callbacks" is taken as a callback too.
  if (!target->starts_with("/callback")) {
    out.kind = CallbackRequest::Kind::NotFound;
    return out;
  }
  auto query = callback_query(*target);
  if (!query) {
    out.kind = CallbackRequest::Kind::End;
    out.error = std::move(query).error();
    return out;
  }
  // An "error" pair ends the sign-in even when code and state are present.
  if (auto error = find_query_param(*query, "error")) {
    out.kind = CallbackRequest::Kind::End;
    out.error = Error(fmt::format("sign-in was cancelled: {}", *error));
    return out;
  }
  auto code = find_query_param(*query, "code");
  auto state = find_query_param(*query, "state");
  // A callback missing either value is ignored, so the waiter keeps listening for a later one.
  if (!code || !state) return out;
  out.kind = CallbackRequest::Kind::Callback;
  out.code = std::move(*code);
  out.state = std::move(*state);
  return out;
}

std::string answer_page(std::string_view title, std::string_view body) {
  std::string page(kPageTemplate);
  replace_all(page, "__TITLE__", title);
  replace_all(page, "__BODY__", body);
  return page;
}

std::string page_answer(std::string_view page) {
  // Content-Length counts the page's bytes, not its characters.
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
      page.size(), page);
}

Result<std::string> sign_in_with_browser(Environment environment, const std::function<ApiClient()>& client,
                                         const OpenPage& open_page, const SignInOptions& options) {
  std::string token;
  {
    asio::io_context io;
    tcp::acceptor acceptor(io);
    asio::error_code ec;
    acceptor.open(tcp::v4(), ec);
    // Port 0 lets the system choose a free port, read back below for the redirect URI.
    if (!ec) acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return fail(Error::from_error_code(ec).context("open a local port for sign-in"));
    tcp::endpoint local = acceptor.local_endpoint(ec);
    if (ec) return fail(Error::from_error_code(ec));

    std::string redirect_uri = fmt::format("http://127.0.0.1:{}/callback", local.port());
    Pkce pkce = make_pkce();
    std::string url = signin_page_url(site_base(environment), pkce.challenge, redirect_uri, pkce.state);

    // If opening fails, the acceptor closes on return and the port is released before any callback
    // could come.
    if (auto opened = open_page(url); !opened) return fail(std::move(opened).error());

    // Asked for only after the page is open, as the header requires.
    const ApiClient exchange_client = client();

    CallbackWaiter waiter(io, acceptor);
    TV_ASSIGN(Callback callback, waiter.run(options.deadline));

    // The state ties the callback to the page we opened; anything else may be
    // a forged redirect and its code is never exchanged.
    if (callback.state != pkce.state) {
      answer_and_close(callback.socket, kFailedTitle, "Please try again from the launcher.");
      return fail("sign-in state did not match");
    }

    auto body = json::Value::object({
        {"code", callback.code},
        {"redirectUri", redirect_uri},
        {"verifier", pkce.verifier},
    });
    auto reply = call_api(exchange_client, HttpMethod::Post, "/launcher/token", body);
    if (!reply) {
      std::string text = format_api_error(reply.error());
      answer_and_close(callback.socket, kFailedTitle, html_escape(text));
      return fail(std::move(reply).error());
    }
    // A missing or non-string "token" leaves the token empty, and the sign-in still succeeds with
    // it.
    if (const json::Value* t = reply->find("token"); t && t->is_string()) token = t->as_string();
    // The token goes into the Authorization header of every later request,
    // where a CR or LF would add headers of its own.
    if (has_control_character(token)) {
      Error refused = unexpected_reply(Error("the account token holds a control character"));
      answer_and_close(callback.socket, kFailedTitle, html_escape(format_api_error(refused)));
      return fail(std::move(refused));
    }
    answer_and_close(callback.socket, "You're signed in", "You can close this tab and go back to the launcher.");
  }
  return token;
}

}  // namespace tv
