/*
 * Describes each API record once, as a constexpr table of members. Each entry names the server
 * key, the struct field it fills and the kind that reads and writes it, and both the reader and
 * to_json of a record are built from that same table. A record nests inside another by passing its
 * table to record_of, as Status does with its account. The download token gets its own kind, which
 * refuses control characters when read and writes as plain text.
 */
#include "api/records.h"

#include "util/record.h"
#include "util/text.h"

namespace tv {

namespace {

// The download token goes into the Authorization header of every content
// request, where a CR or LF would add headers of its own.
constexpr json::Kind<std::string> kHeaderToken{
    [](const json::Value& v) -> Result<std::string> {
      TV_ASSIGN(std::string token, json::read_string(v));
      // Per the tests, CR, LF, NUL, 0x1F and DEL are refused, while space, tilde and non-ASCII
      // letters pass. The reader appends the field and the record to this text, as in "(field
      // `dlToken` of Channel)".
      if (has_control_character(token)) return fail("invalid value: a token with a control character");
      return token;
    },
    json::text.write,
};

constexpr auto kStatusAccountFields = json::fields<StatusAccount>(
    "StatusAccount",
    json::required("id", &StatusAccount::id, json::text),
    json::required("email", &StatusAccount::email, json::text),
    json::optional("displayName", &StatusAccount::displayName, json::text),
    json::required("verified", &StatusAccount::verified, json::boolean));

constexpr auto kStatusFields = json::fields<Status>(
    "Status",
    json::required("account", &Status::account, json::record_of(kStatusAccountFields)),
    json::required("channels", &Status::channels, json::list_of(json::text)));

// totalBytes uses u64, so values up to 18446744073709551615 read back exactly, and a negative or
// fractional number fails. dlTokenExpires is signed and may be negative.
constexpr auto kChannelFields = json::fields<Channel>(
    "Channel",
    json::required("channel", &Channel::channel, json::text),
    json::required("build", &Channel::build, json::text),
    json::required("manifest", &Channel::manifest, json::text),
    json::required("manifestSha256", &Channel::manifestSha256, json::text),
    json::required("totalBytes", &Channel::totalBytes, json::u64),
    json::optional("notes", &Channel::notes, json::text),
    json::optional("minLauncher", &Channel::minLauncher, json::text),
    json::required("dlToken", &Channel::dlToken, kHeaderToken),
    json::required("dlTokenExpires", &Channel::dlTokenExpires, json::i64));

constexpr auto kNewsPostFields = json::fields<NewsPost>(
    "NewsPost",
    json::required("id", &NewsPost::id, json::text),
    json::required("slug", &NewsPost::slug, json::text),
    json::required("title", &NewsPost::title, json::text),
    json::optional("summary", &NewsPost::summary, json::text),
    json::required("publish_at", &NewsPost::publish_at, json::i64));

}  // namespace

// Each reader fails on a missing required member, a null required member or a member of the wrong
// type. Members that are not in its table are skipped.
Result<StatusAccount> read_status_account(const json::Value& v) { return json::read_record(kStatusAccountFields, v); }
Result<Status> read_status(const json::Value& v) { return json::read_record(kStatusFields, v); }
Result<Channel> read_channel(const json::Value& v) { return json::read_record(kChannelFields, v); }
Result<NewsPost> read_news_post(const json::Value& v) { return json::read_record(kNewsPostFields, v); }

// Writes the members in table order under the server's keys, and an absent optional becomes null.
// What is written reads back through the matching reader.
json::Value to_json(const StatusAccount& a) { return json::write_record(kStatusAccountFields, a); }
json::Value to_json(const Status& s) { return json::write_record(kStatusFields, s); }
json::Value to_json(const Channel& c) { return json::write_record(kChannelFields, c); }
json::Value to_json(const NewsPost& p) { return json::write_record(kNewsPostFields, p); }

}  // namespace tv
