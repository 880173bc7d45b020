/*
 * Builds the update report: check_for_update fetches the configured channel's record, reads the
 * game directory's install index, and passes both with the settings to compare_with_installed. It
 * then forces `needed` when a change to the folder is still pending. to_json writes the result
 * through a single field table.
 */
#include "app/update_check.h"

#include "app/requests.h"
#include "install/index.h"
#include "install/pending.h"
#include "util/record.h"

namespace tv {

namespace {

// Each entry binds a key to a member and its JSON kind; the order of the entries is the order the
// keys come out in, as the JSON test checks.
constexpr auto kUpdateCheckFields = json::fields<UpdateCheck>(
    "UpdateCheck",
    json::required("channel", &UpdateCheck::channel, json::text),
    json::required("build", &UpdateCheck::build, json::text),
    json::required("installed", &UpdateCheck::installed, json::text),
    json::required("needed", &UpdateCheck::needed, json::boolean),
    json::required("total_bytes", &UpdateCheck::total_bytes, json::u64),
    json::required("notes", &UpdateCheck::notes, json::text));

}  // namespace

json::Value to_json(const UpdateCheck& c) { return json::write_record(kUpdateCheckFields, c); }

UpdateCheck compare_with_installed(const Channel& channel, const std::optional<std::string>& installed_build,
                                   const Settings& settings) {
  // Comparing an optional with a string is false for nullopt, so an absent index always needs an
  // update. Both names are compared byte for byte: "b" against "B" differs.
  const bool up_to_date = installed_build == channel.build && settings.installed_channel &&
                          *settings.installed_channel == settings.channel;
  // Aggregate order follows UpdateCheck's members; `needed` is the negation of the rule above.
  return UpdateCheck{channel.channel, channel.build, installed_build, !up_to_date, channel.totalBytes, channel.notes};
}

Result<UpdateCheck> check_for_update(const App& app) {
  TV_ASSIGN(Channel channel, fetch_channel_info(app));
  // An unreadable index comes back with no build, as the broken-index test shows, so it reads as
  // nothing installed.
  const InstallIndex index = load_install_index(game_dir(app));
  UpdateCheck check = compare_with_installed(channel, index.build, app.settings);
  // An update, roll back or uninstall cut short: the folder is neither build
  // until an install finishes it (an uninstall has already taken the index).
  if (has_pending_change(game_dir(app))) check.needed = true;
  return check;
}

}  // namespace tv
