#include "app/update_check.h"

#include "app/requests.h"
#include "install/index.h"

namespace tv {

json::Value to_json(const UpdateCheck& c) {
  return json::Value::object({{"channel", c.channel},
                              {"build", c.build},
                              {"installed", c.installed ? json::Value(*c.installed) : json::Value()},
                              {"needed", c.needed},
                              {"total_bytes", c.total_bytes},
                              {"notes", c.notes ? json::Value(*c.notes) : json::Value()}});
}

UpdateCheck compare_with_installed(const Channel& channel, const std::optional<std::string>& installed_build,
                                   const Settings& settings) {
  const bool up_to_date = installed_build == channel.build && settings.installed_channel &&
                          *settings.installed_channel == settings.channel;
  return UpdateCheck{channel.channel, channel.build, installed_build, !up_to_date, channel.totalBytes, channel.notes};
}

Result<UpdateCheck> check_for_update(const App& app) {
  TV_ASSIGN(Channel channel, fetch_channel_info(app));
  const InstallIndex index = load_install_index(game_dir(app));
  return compare_with_installed(channel, index.build, app.settings);
}

}  // namespace tv
