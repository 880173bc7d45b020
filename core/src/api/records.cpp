#include "api/records.h"

namespace tv {

namespace {

Result<std::vector<std::string>> read_string_list(const json::Value& v) {
  return json::read_list<std::string>(v, json::read_string);
}

json::Value string_list(const std::vector<std::string>& items) {
  json::Array out;
  out.reserve(items.size());
  for (const std::string& s : items) out.emplace_back(s);
  return json::Value(std::move(out));
}

}  // namespace

Result<StatusAccount> read_status_account(const json::Value& v) {
  StatusAccount out;
  json::RecordReader r(v, {"id", "email", "displayName", "verified"}, "StatusAccount");
  r.required(0, out.id, json::read_string);
  r.required(1, out.email, json::read_string);
  r.optional(2, out.displayName, json::read_string);
  r.required(3, out.verified, json::read_bool);
  TV_TRY(r.finish());
  return out;
}

Result<Status> read_status(const json::Value& v) {
  Status out;
  json::RecordReader r(v, {"account", "channels"}, "Status");
  r.required(0, out.account, read_status_account);
  r.required(1, out.channels, read_string_list);
  TV_TRY(r.finish());
  return out;
}

Result<Channel> read_channel(const json::Value& v) {
  Channel out;
  json::RecordReader r(v,
                       {"channel", "build", "manifest", "manifestSha256", "totalBytes", "notes", "minLauncher",
                        "dlToken", "dlTokenExpires"},
                       "Channel");
  r.required(0, out.channel, json::read_string);
  r.required(1, out.build, json::read_string);
  r.required(2, out.manifest, json::read_string);
  r.required(3, out.manifestSha256, json::read_string);
  r.required(4, out.totalBytes, json::read_u64);
  r.optional(5, out.notes, json::read_string);
  r.optional(6, out.minLauncher, json::read_string);
  r.required(7, out.dlToken, json::read_string);
  r.required(8, out.dlTokenExpires, json::read_i64);
  TV_TRY(r.finish());
  return out;
}

Result<NewsPost> read_news_post(const json::Value& v) {
  NewsPost out;
  json::RecordReader r(v, {"id", "slug", "title", "summary", "publish_at"}, "NewsPost");
  r.required(0, out.id, json::read_string);
  r.required(1, out.slug, json::read_string);
  r.required(2, out.title, json::read_string);
  r.optional(3, out.summary, json::read_string);
  r.required(4, out.publish_at, json::read_i64);
  TV_TRY(r.finish());
  return out;
}

json::Value to_json(const StatusAccount& a) {
  return json::Value::object({
      {"id", a.id},
      {"email", a.email},
      {"displayName", a.displayName},
      {"verified", a.verified},
  });
}

json::Value to_json(const Status& s) {
  return json::Value::object({
      {"account", to_json(s.account)},
      {"channels", string_list(s.channels)},
  });
}

json::Value to_json(const Channel& c) {
  return json::Value::object({
      {"channel", c.channel},
      {"build", c.build},
      {"manifest", c.manifest},
      {"manifestSha256", c.manifestSha256},
      {"totalBytes", c.totalBytes},
      {"notes", c.notes},
      {"minLauncher", c.minLauncher},
      {"dlToken", c.dlToken},
      {"dlTokenExpires", c.dlTokenExpires},
  });
}

json::Value to_json(const NewsPost& p) {
  return json::Value::object({
      {"id", p.id},
      {"slug", p.slug},
      {"title", p.title},
      {"summary", p.summary},
      {"publish_at", p.publish_at},
  });
}

}  // namespace tv
