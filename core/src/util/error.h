// The error chain used across the whole core: an outermost text, the texts
// of its causes, and a kind that callers can test without parsing text.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace tv {

namespace json {
class Value;
}

enum class ErrorKind {
  Other,
  Io,
  Network,          // transport failure, or a reply that did not decode
  Api,              // the server answered with an error status
  DownloadExpired,  // the content server refused the download token (403)
  Cancelled,        // the player cancelled the install
};

// The fields of a server error reply, kept for callers that branch on them.
struct ApiFailure {
  std::uint16_t status = 0;
  std::string code;
  std::string message;
  std::shared_ptr<const json::Value> body;  // null pointer = JSON null
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other)
      : kind_(kind), chain_{std::move(message)} {}

  // An operating-system failure: the message is the system's description.
  static Error from_errno(int err);
  static Error from_error_code(std::error_code ec);
  // A failed system call on something named: "{what}: {reason}", where
  // `what` is the action and its path ("open /games/data/world.pak"), so that
  // whoever passes it on unwrapped still tells the player what failed and
  // where. The system's own words are kept for with_cause_shown.
  static Error system(std::string_view what, std::string reason);
  static Error api(ApiFailure failure);

  // Wraps this error under a new outermost text. A system failure that
  // already reads "{outer}: {reason}" keeps only the reason as its cause,
  // so the caller's words are not said twice.
  Error context(std::string outer) && {
    if (chain_.size() == 1 && !reason_.empty() && chain_.front() == outer + ": " + reason_) chain_.front() = reason_;
    chain_.insert(chain_.begin(), std::move(outer));
    return std::move(*this);
  }
  Error context(std::string outer) const& { return Error(*this).context(std::move(outer)); }

  template <typename... Args>
  Error context(fmt::format_string<Args...> f, Args&&... args) && {
    return std::move(*this).context(fmt::format(f, std::forward<Args>(args)...));
  }

  // The root cause appended to the outermost text, for errors whose outer
  // text alone ("replace {path}") would not tell the player what went wrong
  // in the window, which shows only that text. The chain stays.
  Error with_cause_shown() && {
    if (chain_.size() > 1) chain_.front() += ": " + (reason_.empty() ? chain_.back() : reason_);
    return std::move(*this);
  }

  // The outermost text: what the window shows.
  const std::string& message() const { return chain_.front(); }
  // Outermost first, root cause last.
  const std::vector<std::string>& chain() const { return chain_; }
  ErrorKind kind() const { return kind_; }
  bool is(ErrorKind k) const { return kind_ == k; }
  const ApiFailure* api_failure() const { return api_.get(); }

  // The console's report: the outermost text and, when there are causes,
  // a blank line, "Caused by:" and each cause on its own indented line.
  std::string report() const;

 private:
  ErrorKind kind_ = ErrorKind::Other;
  std::vector<std::string> chain_{std::string()};
  std::string reason_;  // of a system failure: the system's words alone
  std::shared_ptr<const ApiFailure> api_;
};

// A value or the error that took its place. It is [[nodiscard]]: a result
// that nobody looks at is a compiler warning, so every failure is either
// handled or visibly dropped with (void).
template <typename T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using Base = std::expected<T, Error>;
  using Base::Base;
  using Base::operator=;
  Result() = default;
  Result(Base b) : Base(std::move(b)) {}
};

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}

template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// Adds a context text to the error of a result, leaving a value untouched.
template <typename T>
Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) return std::unexpected(std::move(r.error()).context(std::move(outer)));
  return r;
}

}  // namespace tv

// Propagates the error of an expression that yields a Result.
#define TV_TRY(expr)                                             \
  do {                                                           \
    auto&& tv_try_result_ = (expr);                              \
    if (!tv_try_result_) return std::unexpected(std::move(tv_try_result_).error()); \
  } while (0)

#define TV_CONCAT_INNER(a, b) a##b
#define TV_CONCAT(a, b) TV_CONCAT_INNER(a, b)
// Declares `lhs` from the value of a Result or returns its error.
#define TV_ASSIGN(lhs, expr) TV_ASSIGN_IMPL(TV_CONCAT(tv_assign_, __LINE__), lhs, expr)
#define TV_ASSIGN_IMPL(tmp, lhs, expr)                            \
  auto tmp = (expr);                                              \
  if (!tmp) return std::unexpected(std::move(tmp).error());       \
  lhs = std::move(*tmp)
