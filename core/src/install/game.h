// Finding the game's executable and starting it with the launcher's server,
// channel and account token in its environment.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "config/settings.h"
#include "platform/process.h"
#include "util/error.h"

namespace tv {

// The first of the three documented executable locations that is a regular
// file: Thornvale/Binaries/Win64/Thornvale.exe, Thornvale.exe, then
// Thornvale/Binaries/Win64/Thornvale-Win64-Shipping.exe.
std::optional<std::filesystem::path> find_game_exe(const std::filesystem::path& game_dir);

// The game's environment: ours, with THORNVALE_API and THORNVALE_CHANNEL set
// and THORNVALE_TOKEN set to the token, or removed when signed out so that
// a value we inherited never reaches the game; THORNVALE_TOKEN_FILE set to
// the launcher's token file, when it reads one.
platform::EnvBlock game_environment(platform::EnvBlock inherited, Environment environment,
                                    const std::optional<std::string>& token, const std::string& channel,
                                    const std::optional<std::filesystem::path>& token_file = std::nullopt);

// The environment of the other programs the launcher starts: ours, with
// THORNVALE_TOKEN_FILE set to the launcher's token file, when it reads one.
platform::EnvBlock launched_program_environment(platform::EnvBlock inherited,
                                                const std::optional<std::filesystem::path>& token_file);

// Starts the game without arguments, in the folder that holds it. The token
// travels only in the environment, never on the command line. Nobody waits
// for the game.
Result<platform::Process> spawn_game(const std::filesystem::path& game_dir, Environment environment,
                                     const std::optional<std::string>& token, const std::string& channel,
                                     const std::optional<std::filesystem::path>& token_file = std::nullopt);

}  // namespace tv
