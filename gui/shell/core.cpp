#include "core.h"

#include <fmt/format.h>

#include "page_scripts.h"

namespace shell {

using nlohmann::json;

void Core::post(std::function<void()> fn) {
  if (backend) return backend->post(std::move(fn));
  fn();
}

void Core::emit(std::string_view event, std::string payload, std::optional<std::string> target) {
  if (!backend) {
    std::lock_guard lock(test_m);
    test_events.emplace_back(std::string(event), std::move(payload));
    return;
  }
  std::string name(event);
  if (target) name = *target + '\n' + name;  // a label cannot hold a line break
  bool post_flush;
  {
    std::lock_guard lock(events_m);
    events.emplace_back(std::move(name), std::move(payload));
    post_flush = !std::exchange(flush_posted, true);
  }
  // One flush for every burst: a worker emitting thousands of events costs
  // the main thread one script per window and turn of the loop, not one each.
  if (post_flush) backend->post([self = shared_from_this()] { self->flush_events(); });
}

void Core::flush_events() {
  std::vector<std::pair<std::string, std::string>> batch;
  {
    std::lock_guard lock(events_m);
    batch.swap(events);
    flush_posted = false;
  }
  for (auto& [window, list] : listeners) {
    if (list.empty()) continue;
    std::string script = "window.__shellDeliver([";
    bool any = false;
    for (const auto& [name, payload] : batch) {
      std::string_view event = name;
      if (auto nl = event.find('\n'); nl != std::string_view::npos) {
        if (event.substr(0, nl) != window) continue;
        event.remove_prefix(nl + 1);
      }
      for (const Listener& l : list) {
        if (l.event != event) continue;
        script += fmt::format("{}[{},{},{},{}]", any ? "," : "", l.callback, json(event).dump(), l.id, payload);
        any = true;
      }
    }
    if (!any) continue;
    script += "])";
    backend->evaluate(window, script);
  }
}

void Core::handle_message(const std::string& window, bool local, std::string_view text, Responder reply) {
  if (!serving) {
    held.push_back(Held{window, local, std::string(text), std::move(reply)});
    return;
  }
  route(window, local, text, std::move(reply));
}

void Core::start_serving() {
  serving = true;
  std::vector<Held> waiting = std::move(held);
  held.clear();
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
  if (!local && (program_command || config.capability.local_only))
    return reply.reject(fmt::format("{} refused: the page is not the program's own content", name));

  if (program_command) {
    Call call{name, args.dump(), window, std::move(reply)};
    const bool taken = handler && handler(call, AppHandle(shared_from_this()));
    if (!taken) call.responder.reject(fmt::format("Command {} not found", name));
    return;
  }

  const Capability& cap = config.capability;
  const bool granted = std::find(cap.granted.begin(), cap.granted.end(), name) != cap.granted.end();
  const bool window_ok = std::find(cap.windows.begin(), cap.windows.end(), window) != cap.windows.end();
  if (!granted || !window_ok)
    return reply.reject(fmt::format("{} not allowed: the page of window `{}` has no permission for it", name, window));
  shell_command(ShellCall{name, std::move(args), window, std::move(reply)});
}

std::string page_scripts(const Core& core) {
  std::string scripts(page::kBridge);
  if (core.find_plugin<DialogPlugin>()) scripts += page::kDialogs;
  if (core.find_plugin<OpenerPlugin>()) scripts += page::kOpener;
  for (std::size_t at; (at = scripts.find("__BRIDGE_NAME__")) != std::string::npos;)
    scripts.replace(at, std::string_view("__BRIDGE_NAME__").size(), core.config.bridge_name);
  return scripts;
}

}  // namespace shell
