#include "core.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "assets.h"
#include "page_scripts.h"

namespace shell {

using nlohmann::json;

Core::Core(std::unique_ptr<Platform> platform) : platform_(std::move(platform)) {}
Core::~Core() = default;

std::expected<void, std::string> Core::build(Config config, std::unique_ptr<Backend> backend) {
  if (auto ok = check_config(config); !ok) return std::unexpected(ok.error());
  config_ = std::move(config);
  argv_ = platform_->own_arguments();
  executable_ = platform_->own_executable();
  backend_ = std::move(backend);
  return backend_->start(*this);
}

void Core::run() {
  backend_->run([this] { start_up(); });
  std::fflush(nullptr);
  // Tasks still running are not waited for.
  platform_->exit(0);
  std::abort();  // exit() does not return
}

void Core::start_up() {
  backend_->create_windows();
  if (setup_) {
    if (auto ok = setup_(AppHandle(shared_from_this())); !ok) {
      std::fprintf(stderr, "%s\n", ok.error().c_str());
      std::fflush(nullptr);
      platform_->exit(1);
    }
  }
  serve_held();
}

void Core::second_start(std::vector<std::string> args, std::string cwd) {
  if (const auto* single = find_plugin<SingleInstancePlugin>(); single && single->on_second_start)
    single->on_second_start(AppHandle(shared_from_this()), std::move(args), std::move(cwd));
}

std::shared_ptr<void> Core::find_state(std::type_index type) const {
  auto it = states_.find(type);
  return it == states_.end() ? nullptr : it->second;
}

void Core::post(std::function<void()> fn) { backend_->post(std::move(fn)); }

void Core::window_op(const std::string& label, WindowOp op) {
  post([self = shared_from_this(), label, op] { self->backend_->window_op(label, op); });
}

std::expected<void, std::string> Core::open_url(const std::string& url) const {
  const OpenerPlugin* opener = find_plugin<OpenerPlugin>();
  if (!opener || !opener->open) return std::unexpected("no opener is registered");
  return opener->open(url);
}

std::string Core::restart() {
  if (argv_.empty()) return "the program's own arguments are unknown";
  std::fflush(nullptr);
  return platform_->restart(executable_, argv_);
}

// --- Events --------------------------------------------------------------------

void Core::emit(std::string_view event, std::string_view payload, std::optional<std::string> target) {
  std::optional<std::chrono::milliseconds> wait;
  {
    std::lock_guard lock(events_m_);
    std::string& text = events_.text;
    const std::size_t at = text.size();
    if (target) (text += *target) += '\n';  // a label cannot hold a line break
    text += event;
    const std::size_t name_size = text.size() - at;
    text += payload;
    events_.items.emplace_back(Event{at, name_size, payload.size()});
    if (flush_posted_ || flush_timed_) return;
    const auto since = last_flush_ ? std::chrono::steady_clock::now() - *last_flush_ : event_interval_;
    if (since < event_interval_) {
      wait = std::chrono::ceil<std::chrono::milliseconds>(event_interval_ - since);
      flush_timed_ = true;
    } else {
      flush_posted_ = true;
    }
  }
  // One script for every burst: a worker emitting thousands of events costs
  // each page one script an interval, not one each.
  if (wait)
    backend_->post_after(*wait, [self = shared_from_this()] { self->run_flush(true); });
  else
    post_flush();
}

void Core::answer(Responder::Sender send, bool ok, std::string text) {
  bool post;
  {
    std::lock_guard lock(events_m_);
    events_.items.emplace_back(Reply{std::move(send), ok, std::move(text)});
    post = !std::exchange(flush_posted_, true);
  }
  if (post) post_flush();
}

void Core::post_flush() {
  post([self = shared_from_this()] { self->run_flush(false); });
}

void Core::set_event_interval(std::chrono::milliseconds interval) {
  std::lock_guard lock(events_m_);
  event_interval_ = interval;
}

void Core::run_flush(bool timer) {
  {
    std::lock_guard lock(events_m_);
    (timer ? flush_timed_ : flush_posted_) = false;
  }
  flush_events();
}

void Core::flush_events() {
  // An answer's sender may give another answer or emit at once; what that
  // queues goes after everything this delivery holds, in its turn.
  flush_again_ = true;
  if (std::exchange(flushing_, true)) return;
  for (Queue queue; std::exchange(flush_again_, false);) {
    {
      std::lock_guard lock(events_m_);
      std::swap(queue, events_);
      // Only events write text (a name is never empty): a delivery of
      // answers alone starts no interval.
      if (!queue.text.empty()) last_flush_ = std::chrono::steady_clock::now();
    }
    auto run = queue.items.begin();
    for (auto it = queue.items.begin(); it != queue.items.end(); ++it) {
      if (Reply* r = std::get_if<Reply>(&*it)) {
        deliver(queue, std::span(run, it));
        r->send(r->ok, std::move(r->text));
        run = it + 1;
      }
    }
    deliver(queue, std::span(run, queue.items.end()));
    // The queue's room serves the next burst, unless events came meanwhile:
    // a steady stream reuses the same memory instead of growing a new queue.
    queue.items.clear();
    queue.text.clear();
    std::lock_guard lock(events_m_);
    if (events_.items.empty()) std::swap(queue, events_);
  }
  flushing_ = false;
}

namespace {

// Appends `text` as the inside of a single-quoted script string. A JSON text
// needs almost nothing escaped there: its quotes are double, and a line
// break or a backslash stands only inside its strings, if at all.
void append_quoted(std::string& out, std::string_view text) {
  std::size_t from = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c != '\\' && c != '\'' && c != '\n' && c != '\r') continue;
    out.append(text, from, i - from);
    out += '\\';
    out += c == '\n' ? 'n' : c == '\r' ? 'r' : c;
    from = i + 1;
  }
  out.append(text, from);
}

}  // namespace

void Core::deliver(const Queue& queue, std::span<const std::variant<Event, Reply>> events) {
  if (events.empty()) return;
  // Events go as JSON texts that the page parses once, in a script string:
  // reading a text costs the page several times less than running a script
  // of as many object literals, and the text goes across nearly as it is.
  // Each event is [name, payload, callback, id, callback, id, ...], its
  // payload written once for all the page's listeners of it. Event names are
  // letters, digits and -/:_ (event.listen). A burst goes in scripts of
  // about kScriptBytes, so that neither the program nor the page ever holds
  // one text of the whole burst.
  constexpr std::string_view kOpen = "window.__shellDeliver('[", kClose = "]')";
  std::string script;
  for (auto& [window, list] : listeners_) {
    if (list.empty()) continue;
    script.assign(kOpen);
    auto send = [&] {
      script += kClose;
      backend_->evaluate(window, script);
      script.assign(kOpen);
    };
    for (const auto& item : events) {
      const Event& e = std::get<Event>(item);
      std::string_view event = std::string_view(queue.text).substr(e.at, e.name_size);
      const std::string_view payload = std::string_view(queue.text).substr(e.at + e.name_size, e.payload_size);
      if (auto nl = event.find('\n'); nl != std::string_view::npos) {
        if (event.substr(0, nl) != window) continue;
        event.remove_prefix(nl + 1);
      }
      bool any = false;
      for (const Listener& l : list) {
        if (l.event != event) continue;
        if (!any) {
          if (script.size() > kOpen.size()) script += ',';
          fmt::format_to(std::back_inserter(script), "[\"{}\",", event);
          append_quoted(script, payload);
          any = true;
        }
        fmt::format_to(std::back_inserter(script), ",{},{}", l.callback, l.id);
      }
      if (!any) continue;
      script += ']';
      if (script.size() >= kScriptBytes) send();
    }
    if (script.size() > kOpen.size()) send();
  }
}

// --- Pages and their messages --------------------------------------------------

std::uint64_t Core::page(std::string_view window) const {
  auto it = pages_.find(window);
  return it == pages_.end() ? 0 : it->second;
}

void Core::page_loaded(const std::string& window) {
  // The new document numbers its callbacks from 1 again: a listener of the
  // old one would call whatever now has its number.
  listeners_.erase(window);
  pages_[window] = next_page_++;
}

void Core::handle_message(const std::string& window, bool local, std::string_view text, Responder::Sender send) {
  Responder reply(shared_from_this(), [self = weak_from_this(), window, page = page(window),
                                       send = std::move(send)](bool ok, std::string answer) {
    auto core = self.lock();
    if (core && core->page(window) == page) send(ok, std::move(answer));
  });
  if (!serving_) {
    held_.push_back(Held{window, local, std::string(text), std::move(reply)});
    return;
  }
  route(window, local, text, std::move(reply));
}

void Core::serve_held() {
  serving_ = true;
  std::vector<Held> waiting = std::move(held_);
  held_.clear();
  for (Held& h : waiting) route(h.window, h.local, h.text, std::move(h.reply));
}

std::size_t json_depth(std::string_view text, std::size_t limit) {
  std::size_t depth = 0, deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;  // the escaped character is never a quote that ends the string
      else if (c == '"') in_string = false;
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      deepest = std::max(deepest, ++depth);
      if (deepest > limit) break;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return deepest;
}

void Core::route(const std::string& window, bool local, std::string_view text, Responder reply) {
  if (text.size() > kMaxMessageBytes)
    return reply.reject(fmt::format("bridge message of {} bytes refused: the limit is {} bytes", text.size(),
                                    kMaxMessageBytes));
  if (json_depth(text, kMaxMessageDepth) > kMaxMessageDepth)
    return reply.reject(fmt::format("bridge message refused: it is nested deeper than {} levels", kMaxMessageDepth));
  json message = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (message.is_discarded() || !message.is_object())
    return reply.reject("malformed bridge message: expected a JSON object");
  auto cmd = message.find("cmd");
  // An empty name is a name like any other, which no command has.
  if (cmd == message.end() || !cmd->is_string()) return reply.reject("malformed bridge message: no command name");
  const std::string name = *cmd;
  json args = json::object();
  if (auto a = message.find("args"); a != message.end()) args = std::move(*a);
  if (!args.is_object()) return reply.reject(fmt::format("the arguments of `{}` must be a JSON object", name));

  // Content from elsewhere reaches no command of the program, and no shell
  // command while the capability is for local content only.
  const bool program_command = name.find('.') == std::string::npos;
  if (!local && (program_command || config_.capability.local_only))
    return reply.reject(fmt::format("{} refused: the page is not the program's own content", name));

  if (program_command) {
    Call call{name, args.dump(), window, std::move(reply)};
    const bool taken = handler_ && handler_(call, AppHandle(shared_from_this()));
    if (!taken) call.responder.reject(fmt::format("Command {} not found", name));
    return;
  }

  const Capability& cap = config_.capability;
  const bool granted = std::find(cap.granted.begin(), cap.granted.end(), name) != cap.granted.end();
  const bool window_ok = std::find(cap.windows.begin(), cap.windows.end(), window) != cap.windows.end();
  if (!granted || !window_ok)
    return reply.reject(fmt::format("{} not allowed: the page of window `{}` has no permission for it", name, window));
  shell_command(ShellCall{name, std::move(args), window, std::move(reply)});
}

// --- Addresses and configuration -------------------------------------------------

bool is_web_address(std::string_view url) {
  auto lower = [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); };
  for (std::string_view scheme : {"http://", "https://", "mailto:", "tel:"}) {
    if (url.size() <= scheme.size()) continue;
    if (std::ranges::equal(url.substr(0, scheme.size()), scheme, {}, lower)) return true;
  }
  return false;
}

bool is_local_url(const Config& config, std::string_view url) {
  auto under = [&](std::string_view origin) {
    return url.starts_with(origin) && (url.size() == origin.size() || url[origin.size()] == '/');
  };
  if (under(kAssetOrigin)) return true;
  if (config.dev_url) {
    std::string_view dev = *config.dev_url;
    while (dev.ends_with('/')) dev.remove_suffix(1);
    if (under(dev)) return true;
  }
  return false;
}

Navigation navigation_policy(const Config& config, std::string_view start_url, std::string_view url) {
  if (is_local_url(config, url) || url == start_url || url == "about:blank") return Navigation::Stay;
  // Content from elsewhere never replaces the page.
  return is_web_address(url) ? Navigation::OpenOutside : Navigation::Refuse;
}

std::expected<void, std::string> check_config(const Config& config) {
  if (config.windows.empty()) return std::unexpected("the configuration has no window");
  const std::string& name = config.bridge_name;
  if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }))
    return std::unexpected(fmt::format("`{}` is not a valid bridge name", name));
  for (const WindowSpec& w : config.windows) {
    if (w.label.empty()) return std::unexpected("a window has no label");
    if (w.width <= 0 || w.height <= 0)
      return std::unexpected(fmt::format("window `{}` has no size", w.label));
    if (w.min_width > w.width || w.min_height > w.height)
      return std::unexpected(fmt::format("window `{}` is smaller than its minimum size", w.label));
    const bool absolute = w.url.find("://") != std::string::npos;
    if (!absolute && !find_asset(config.assets, start_path(w.url)))
      return std::unexpected(fmt::format("the start page `{}` of window `{}` is not in the asset table", w.url, w.label));
  }
  return {};
}

std::string page_scripts(const Core& core) {
  std::string scripts(page::kBridge);
  if (core.find_plugin<DialogPlugin>()) scripts += page::kDialogs;
  if (core.find_plugin<OpenerPlugin>()) scripts += page::kOpener;
  for (std::size_t at; (at = scripts.find("__BRIDGE_NAME__")) != std::string::npos;)
    scripts.replace(at, std::string_view("__BRIDGE_NAME__").size(), core.config().bridge_name);
  return scripts;
}

}  // namespace shell
