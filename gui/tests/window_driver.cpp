/*
 * Starts and tears down what a window test needs: an Xvfb server and openbox on a display Xvfb
 * picks itself, and a WebKitWebDriver on a loopback port whose session launches the program and
 * runs scripts in its page. A VirtualDisplay must exist first, since launcher_env takes its
 * display name for the environment that Window hands to the driver. Window talks to the driver
 * only through request, which posts JSON over HTTP and unwraps the reply's value field; execute,
 * execute_async, invoke, post_raw and reload all go through it. Every wait is done by eventually,
 * which polls a predicate every 20 ms until it holds or its limit passes.
 */
#include "window_driver.h"

#include "app_config.h"

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <fmt/format.h>

namespace tv::window_test {

namespace {

// Throws instead of returning an empty path, so a missing variable fails the test with its name
// rather than with a later launch of nothing.
fs::path from_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) throw std::runtime_error(fmt::format("{} is not set", name));
  return v;
}

// Binding port 0 on loopback lets the kernel assign a free port, which getsockname reads back
// before the socket closes; the port is free only at that moment, which is why Window's
// constructor retries.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// Scans every all-digit /proc entry and keeps those whose parent pid, read from its stat line,
// equals pid. Parsing starts after the last ')' because the command name in parentheses may itself
// hold spaces or ')', and the state letter then the parent pid follow it. A process that vanishes
// between the listing and the read gives an empty line, so it is skipped.
std::vector<int> children_of(int pid) {
  std::vector<int> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state;
    if (std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
      out.push_back(std::stoi(name));
  }
  return out;
}

// Runs line through the shell and returns all of its stdout, with stderr thrown away; a failed
// popen gives an empty string, which callers such as bus_name_owned read as a negative answer.
std::string run_command(const std::string& line) {
  std::string out;
  if (FILE* p = ::popen((line + " 2>/dev/null").c_str(), "r")) {
    char buf[4096];
    // Reads in 4096-byte chunks until fread returns 0 at the end of the output.
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// The end of a file a child wrote (its output, for a failure's message).
std::string tail_of(const fs::path& file, size_t bytes = 4000) {
  // A file that cannot be opened reads as empty. Example: with the default of 4000, a 10000-byte
  // file gives its bytes from offset 6000 to the end.
  std::ifstream in(file, std::ios::binary);
  std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return s.size() > bytes ? s.substr(s.size() - bytes) : s;
}

}  // namespace

// Asks the bus daemon's NameHasOwner through gdbus and looks for 'true' in the printed reply; when
// gdbus fails, the output is empty and the answer is false.
bool bus_name_owned(const std::string& name) {
  return run_command("gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus "
                     "--method org.freedesktop.DBus.NameHasOwner '" + name + "'")
             .find("true") != std::string::npos;
}

fs::path launcher_program() { return from_env("TV_LAUNCHER"); }

// pred is checked before the deadline, so it runs at least once and a condition that already holds
// returns at once without sleeping. On timeout this returns false and fails nothing itself;
// callers wrap it in EXPECT or ASSERT when it matters.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

VirtualDisplay::VirtualDisplay(const fs::path& dir) {
  // Where displays start and stop side by side, the one that Xvfb names can
  // still be held by a server going down, which openbox then cannot open. A
  // new server, on another display, is started instead.
  for (int attempt = 1;; ++attempt) {
    try {
      start(dir);
      return;
    } catch (const std::runtime_error&) {
      // stop clears both children, so the next start can emplace fresh ones; on the third failure
      // the error from start is rethrown.
      stop();
      if (attempt == 3) throw;
    }
  }
}

void VirtualDisplay::start(const fs::path& dir) {
  fs::create_directories(dir);
  // Xvfb picks a free display itself and writes its number once it takes
  // connections, so runs side by side never share one.
  xvfb_.emplace("/usr/bin/Xvfb",
                std::vector<std::string>{"-displayfd", "1", "-screen", "0", "1600x1000x24", "-nolisten", "tcp"},
                current_environment(), dir / "xvfb");
  // With -displayfd 1, Xvfb writes the display number and a newline to its stdout, captured in
  // this file. The wait also ends if Xvfb exits, and the running check after it tells the two
  // outcomes apart.
  const fs::path number = dir / "xvfb" / "stdout";
  if (!eventually([&] { return !xvfb_->running() || tail_of(number).find('\n') != std::string::npos; },
                  std::chrono::seconds(30)) ||
      !xvfb_->running())
    throw std::runtime_error("Xvfb did not start: " + tail_of(dir / "xvfb" / "stderr"));
  const std::string n = tail_of(number);
  // The number is the text before the first newline, so the output "12\n" gives the name ":12".
  name_ = ":" + n.substr(0, n.find('\n'));
  // openbox gets DISPLAY pointing at the new server; all other variables come from the test's own
  // environment.
  EnvBlock env = current_environment();
  set_env_entry(env, "DISPLAY", name_);
  wm_.emplace("/usr/bin/openbox", std::vector<std::string>{}, env, dir / "openbox");
  // The window manager is up once it has named itself on the root window.
  if (!eventually([&] {
        return !wm_->running() ||
               x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") != std::string::npos;
      }) ||
      !wm_->running())
    throw std::runtime_error("the window manager did not start: " + tail_of(dir / "openbox" / "stdout") +
                             tail_of(dir / "openbox" / "stderr"));
}

// Reads the WM_STATE property that the window manager sets; only the Normal state counts, so a
// withdrawn or iconic window, or a failed xprop, reads as not managed.
bool VirtualDisplay::managed(const std::string& window) const {
  return x({"xprop", "-id", window, "WM_STATE"}).find("window state: Normal") != std::string::npos;
}

VirtualDisplay::~VirtualDisplay() { stop(); }

void VirtualDisplay::stop() {
  // Asked to end, Xvfb removes its lock file and socket; killed, it leaves them.
  for (std::optional<Child>* c : {&wm_, &xvfb_}) {
    if (!*c) continue;
    (*c)->kill(SIGTERM);
    eventually([&] { return !(*c)->running(); }, std::chrono::seconds(10));
    c->reset();
  }
}

std::string VirtualDisplay::x(const std::vector<std::string>& command) const {
  std::string line = "DISPLAY=" + name_;
  // Each argument goes in single quotes, so spaces and regex characters such as ^ and $ reach the
  // client unchanged, and DISPLAY is set for that one command only.
  for (const std::string& c : command) line += " '" + c + "'";
  return run_command(line);
}

void VirtualDisplay::screenshot(const fs::path& png) const {
  fs::create_directories(png.parent_path());
  // import on the root window captures the whole 1600 by 1000 screen, not only the program's
  // window.
  x({"import", "-window", "root", png.string()});
}

EnvBlock launcher_env(const VirtualDisplay& display, const fs::path& data_dir) {
  // Starts from the test's own environment and removes the token file, start URL and Wayland
  // variables, so no outer setting redirects the program and GTK uses this X display; a test that
  // wants a start URL sets it again afterwards.
  EnvBlock env = current_environment();
  for (std::string name : {"THORNVALE_TOKEN_FILE", "THORNVALE_TEST_START_URL", "WAYLAND_DISPLAY"})
    set_env_entry(env, name, std::nullopt);
  set_env_entry(env, "DISPLAY", display.name());
  set_env_entry(env, "THORNVALE_DATA_DIR", data_dir.string());
  set_env_entry(env, "THORNVALE_TEST_AUTOMATION", "1");
  e2e::aim_at_devserver(env);
  return env;
}

Window::Window(const fs::path& out_dir, const EnvBlock& env, const std::vector<std::string>& args) {
  fs::create_directories(out_dir);
  // The port was free a moment ago; when another process has taken it
  // since, the driver ends at once and gets another.
  for (int attempt = 0; !driver_; ++attempt) {
    port_ = free_port();
    driver_.emplace("/usr/bin/WebKitWebDriver", std::vector<std::string>{fmt::format("--port={}", port_)}, env,
                    out_dir / "webdriver");
    httplib::Client probe("127.0.0.1", port_);
    bool ended = false;
    // ended records whether the driver exited during the wait. An exited driver is taken to have
    // lost its port and is retried, up to five attempts in all, while one that stays up but never
    // answers /status within 30 s throws at once.
    const bool up = eventually(
        [&] { return (ended = !driver_->running()) || bool(probe.Get("/status")); }, std::chrono::seconds(30));
    if (up && !ended) break;
    driver_.reset();
    if (!ended || attempt == 4) throw std::runtime_error("WebKitWebDriver did not start");
  }
  // The capabilities have WebKit's driver launch the binary named by TV_LAUNCHER, with args as its
  // command line.
  json::Array argv;
  for (const std::string& a : args) argv.push_back(a);
  json::Value caps = json::Value::object(
      {{"capabilities",
        json::Value::object({{"alwaysMatch", json::Value::object({{"webkitgtk:browserOptions",
                                                                   json::Value::object({{"binary",
                                                                                         launcher_program().string()},
                                                                                        {"args", argv}})}})}})}});
  json::Value reply;
  try {
    // Creating the session is what starts the program; on failure the tail of the driver's output
    // is added, so the cause shows in the test log.
    reply = request("POST", "/session", json::write_compact(caps));
  } catch (const std::exception& e) {
    throw std::runtime_error(std::string(e.what()) + "; the driver's output:\n" +
                             tail_of(out_dir / "webdriver" / "stdout") + tail_of(out_dir / "webdriver" / "stderr"));
  }
  const json::Value* id = reply.find("sessionId");
  if (!id || !id->is_string()) throw std::runtime_error("no WebDriver session: " + json::write_compact(reply));
  session_ = id->as_string();
  // The page has loaded once its script has run.
  eventually([&] { return execute("return document.readyState").as_string() == "complete"; });
}

Window::~Window() {
  // The program is the driver's child; end it and what it started first,
  // and wait until the session bus has let go of its single-instance name:
  // a program started while the bus still holds it would hand its start
  // over to the dead one.
  if (driver_) {
    // Collects the whole tree breadth-first: tree grows while it is walked, so grandchildren and
    // deeper descendants are appended and visited in turn. Indexing by i rather than by iterator
    // keeps the loop valid when push_back reallocates.
    std::vector<int> tree = children_of(driver_->pid());
    for (size_t i = 0; i < tree.size(); ++i)
      for (int kid : children_of(tree[i])) tree.push_back(kid);
    // Every descendant gets SIGKILL, but the driver itself is not signalled here.
    for (int pid : tree) ::kill(pid, SIGKILL);
    eventually([&] { return children_of(driver_->pid()).empty(); }, std::chrono::seconds(30));
  }
  driver_.reset();
  eventually([] { return !bus_name_owned(std::string(gui::kIdentifier)); }, std::chrono::seconds(30));
}

int Window::program_pid() const {
  // The first child of the driver that /proc lists, or 0 when it has none; with several children,
  // the order of the directory listing decides which one is returned.
  auto kids = children_of(driver_->pid());
  return kids.empty() ? 0 : kids.front();
}

json::Value Window::request(const std::string& method, const std::string& path, const std::string& body) {
  // Each call opens a fresh loopback client on the driver's port. The 120 s read timeout leaves
  // room for long async scripts, and any method other than POST is sent as GET.
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(120));
  auto r = method == "POST" ? c.Post(path, body, "application/json") : c.Get(path);
  if (!r) throw std::runtime_error("WebDriver request failed: " + path);
  auto v = json::parse(r->body);
  if (!v) throw std::runtime_error("WebDriver reply is not JSON: " + r->body);
  const json::Value* value = v->find("value");
  // WebDriver wraps every result as {"value": ...}, so that field is returned, or a default
  // json::Value when it is absent. Errors the driver reports inside value are returned, not
  // thrown.
  return value ? *value : json::Value();
}

json::Value Window::execute(const std::string& script, const json::Value& args) {
  return request("POST", "/session/" + session_ + "/execute/sync",
                 json::write_compact(json::Value::object({{"script", script}, {"args", args}})));
}

// The driver appends a callback as the last argument, and the request ends when the script calls
// it.
json::Value Window::execute_async(const std::string& script, const json::Value& args) {
  return request("POST", "/session/" + session_ + "/execute/async",
                 json::write_compact(json::Value::object({{"script", script}, {"args", args}})));
}

namespace {
Reply to_reply(const json::Value& v) {
  Reply r;
  // A missing or non-boolean ok counts as false, so any unexpected shape reads as a failed call.
  if (const json::Value* ok = v.find("ok")) r.ok = ok->is_bool() && ok->as_bool();
  if (const json::Value* value = v.find("value")) r.value = *value;
  return r;
}
}  // namespace

Reply Window::invoke(const std::string& name, const std::string& args_json) {
  // args_json travels as a string and is parsed in the page, so the bridge receives exactly the
  // object the test wrote. A rejected promise becomes ok false, with its reason as value.
  return to_reply(execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.thornvale.invoke(arguments[0], JSON.parse(arguments[1]))"
      "  .then(v => done({ok: true, value: v}), e => done({ok: false, value: e}));",
      json::Array{name, args_json}));
}

// Uses WebDriver's refresh command; its reply value is discarded.
void Window::reload() { request("POST", "/session/" + session_ + "/refresh", "{}"); }

Reply Window::post_raw(const std::string& message_js) {
  // message_js is pasted into the script as JavaScript source, so it can be any expression,
  // including ones the page-side wrapper would never build. A thrown error becomes ok false, with
  // its message turned into text.
  return to_reply(execute_async(
      "const done = arguments[arguments.length - 1];"
      "window.webkit.messageHandlers.shell.postMessage(" + message_js + ")"
      // The shell answers a JSON text, or an array holding the error text.
      "  .then(v => done(typeof v === 'string' ? {ok: true, value: v} : {ok: false, value: v[0]}),"
      "        e => done({ok: false, value: String(e && e.message)}));"));
}

}  // namespace tv::window_test
