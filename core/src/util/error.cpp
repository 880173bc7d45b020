/*
 * Builds Errors from system and server failures, and renders the console report from the chain
 * with the outermost text first.
 */
#include "util/error.h"

#include <cstring>

namespace tv {

Error Error::from_errno(int err) { return Error(std::strerror(err), ErrorKind::Io); }

Error Error::from_error_code(std::error_code ec) { return Error(ec.message(), ErrorKind::Io); }

Error Error::system(std::string_view what, std::string reason) {
  Error e(fmt::format("{}: {}", what, reason), ErrorKind::Io);
  // reason_ keeps the system's words apart from the joined message, for context and
  // with_cause_shown to use.
  e.reason_ = std::move(reason);
  return e;
}

Error Error::api(ApiFailure failure) {
  Error e(failure.message, ErrorKind::Api);
  e.api_ = std::make_shared<const ApiFailure>(std::move(failure));
  return e;
}

std::string Error::report() const {
  // chain_ never starts empty, so front() exists even for a default Error.
  std::string out = chain_.front();
  if (chain_.size() > 1) {
    out += "\n\nCaused by:";
    for (size_t i = 1; i < chain_.size(); ++i) {
      out += "\n    ";
      out += chain_[i];
    }
  }
  return out;
}

}  // namespace tv
