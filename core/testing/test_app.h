// An App for tests: a vault and a data folder of the test's, no token file,
// and an HTTP client of its own with short time-outs. Its client still points
// at the built-in base; a test aims it at its own server.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app/app.h"
#include "platform/credential_vault.h"

namespace tv::testing {

inline App test_app(const std::filesystem::path& data_dir, std::shared_ptr<platform::CredentialVault> vault,
                    std::chrono::milliseconds timeout = std::chrono::milliseconds(10'000)) {
  return create_app(std::nullopt,
                    AppServices{.vault = std::move(vault),
                                .http = HttpClient::create({.api_timeout = timeout, .stall_timeout = timeout}),
                                .data_dir = data_dir,
                                .token_file = std::nullopt});
}

}  // namespace tv::testing
