#include "install/game.h"

#include <fmt/core.h>

#include "api/api_client.h"
#include "install/pending.h"
#include "platform/system.h"

namespace tv {

std::optional<std::filesystem::path> find_game_exe(const std::filesystem::path& game_dir) {
  const std::filesystem::path choices[] = {
      game_dir / "Thornvale" / "Binaries" / "Win64" / "Thornvale.exe",
      game_dir / "Thornvale.exe",
      game_dir / "Thornvale" / "Binaries" / "Win64" / "Thornvale-Win64-Shipping.exe",
  };
  for (const auto& p : choices) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(p, ec)) return p;
  }
  return std::nullopt;
}

platform::EnvBlock launched_program_environment(platform::EnvBlock env,
                                                const std::optional<std::filesystem::path>& token_file) {
  // The file named on the command line, never exported into our own
  // environment: only the programs we start see it.
  if (token_file)
    if (auto path = platform::path_to_utf8(*token_file)) platform::set_env_entry(env, "THORNVALE_TOKEN_FILE", *path);
  return env;
}

platform::EnvBlock game_environment(platform::EnvBlock env, Environment environment,
                                    const std::optional<std::string>& token, const std::string& channel,
                                    const std::optional<std::filesystem::path>& token_file) {
  env = launched_program_environment(std::move(env), token_file);
  platform::set_env_entry(env, "THORNVALE_API", api_base(environment));
  platform::set_env_entry(env, "THORNVALE_CHANNEL", channel);
  if (token)
    platform::set_env_entry(env, "THORNVALE_TOKEN", *token);
  else
    platform::set_env_entry(env, "THORNVALE_TOKEN", std::nullopt);
  return env;
}

Result<platform::Process> spawn_game(const std::filesystem::path& game_dir, Environment environment,
                                     const std::optional<std::string>& token, const std::string& channel,
                                     const std::optional<std::filesystem::path>& token_file) {
  // A game folder cut short in the middle of an update or a roll back is
  // neither build: it is finished before the game starts from it.
  TV_TRY(resume_pending_changes(game_dir));
  auto exe = find_game_exe(game_dir);
  if (!exe) return failf("Thornvale isn't installed in {}", game_dir.string());

  platform::ProcessSpec spec;
  spec.program = *exe;
  spec.working_dir = exe->has_parent_path() ? exe->parent_path() : game_dir;
  spec.environment = game_environment(platform::current_environment(), environment, token, channel, token_file);
  auto started = platform::spawn_process(spec);
  if (!started) return fail(std::move(started).error().context(fmt::format("start {}", exe->string())));
  return started;
}

}  // namespace tv
