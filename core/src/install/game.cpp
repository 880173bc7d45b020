#include "install/game.h"

#include <fmt/core.h>

#include "api/api_client.h"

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

platform::EnvBlock game_environment(platform::EnvBlock env, Environment environment,
                                    const std::optional<std::string>& token, const std::string& channel) {
  platform::set_env_entry(env, "THORNVALE_API", api_base(environment));
  platform::set_env_entry(env, "THORNVALE_CHANNEL", channel);
  if (token)
    platform::set_env_entry(env, "THORNVALE_TOKEN", *token);
  else
    platform::set_env_entry(env, "THORNVALE_TOKEN", std::nullopt);
  return env;
}

Result<platform::Process> spawn_game(const std::filesystem::path& game_dir, Environment environment,
                                     const std::optional<std::string>& token, const std::string& channel) {
  auto exe = find_game_exe(game_dir);
  if (!exe) return failf("Thornvale isn't installed in {}", game_dir.string());

  platform::ProcessSpec spec;
  spec.program = *exe;
  spec.working_dir = exe->has_parent_path() ? exe->parent_path() : game_dir;
  spec.environment = game_environment(platform::current_environment(), environment, token, channel);
  auto started = platform::spawn_process(spec);
  if (!started) return fail(std::move(started).error().context(fmt::format("start {}", exe->string())));
  return started;
}

}  // namespace tv
