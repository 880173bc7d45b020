// The shell on GTK 3 and WebKitGTK 4.1: a GtkApplication for the single
// instance, one GtkWindow with a WebKitWebView per window description, the
// asset scheme, the bridge's script message handler and the native dialogs.
#include <epoxy/gl.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <list>

#include <fmt/format.h>

#include "shell/assets.h"
#include "shell/core.h"

namespace shell {

using nlohmann::json;

namespace {

// The URI scheme whose requests on_scheme_request answers from the asset table.
constexpr const char* kScheme = "app";
// The script message handler's name; it must equal the detail in the signal that create_window
// connects, "script-message-with-reply-received::shell".
constexpr const char* kHandler = "shell";

// One per window description. Its address is the user data of GTK and WebKit signals, so it must
// never move.
struct Window {
  Core* core = nullptr;
  const WindowSpec* spec = nullptr;
  std::string start_url;
  GtkWindow* window = nullptr;
  WebKitWebView* view = nullptr;
};

// Owns one GObject reference and drops it on destruction. Because it cannot be copied, the
// reference is released only once.
template <typename T>
struct GRef {
  T* p = nullptr;
  GRef() = default;
  explicit GRef(T* take) : p(take) {}
  GRef(const GRef&) = delete;
  GRef& operator=(const GRef&) = delete;
  ~GRef() {
    if (p) g_object_unref(p);
  }
};

// Holds what an answer to one script message needs until it is sent.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
  // Takes its own references on the reply and the context, so both outlive the signal handler
  // until the last owner of this object goes.
  PendingReply(WebKitScriptMessageReply* r, JSCContext* c)
      : reply(webkit_script_message_reply_ref(r)), context(JSC_CONTEXT(g_object_ref(c))) {}
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;
  ~PendingReply() {
    webkit_script_message_reply_unref(reply);
    g_object_unref(context);
  }
  // A failure's text is wrapped in a one-element array and dumped with invalid UTF-8 replaced
  // rather than thrown on. jsc_value_new_from_json then turns it into an array that holds the
  // message string.
  void send(bool ok, const std::string& text) {
    // A JSON text holds no NUL; an error text may, and travels as JSON too.
    const std::string error =
        ok ? std::string() : json::array({text}).dump(-1, ' ', false, json::error_handler_t::replace);
    // Success reaches the page as a string of JSON text and failure as the parsed array, for
    // example ["no such window"], so the two differ in type.
    JSCValue* value = ok ? jsc_value_new_string(context, text.c_str()) : jsc_value_new_from_json(context, error.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  }
};

// Whether OpenGL on this display is drawn by the processor (Mesa's llvmpipe
// or softpipe: Xvfb, most virtual machines and remote desktops). WebKit's
// accelerated compositing then sends every frame of the page through an
// emulated GPU on the processor's cores: a page whose motes drift costs
// about two cores at rest, and an install beside it is slowed by a third
// (commands_install_bench). Without a GPU, the page is drawn far more
// cheaply without compositing. Without OpenGL at all, WebKit does without it.
bool gl_is_software() {
  GError* error = nullptr;
  // A context on the root window is enough to learn the display's renderer. No window of the
  // program needs to exist, and start calls this before any window exists.
  GdkGLContext* gl = gdk_window_create_gl_context(gdk_get_default_root_window(), &error);
  bool software = false;
  // If the context cannot be created or realized, software stays false and the views keep WebKit's
  // default acceleration policy.
  if (gl && gdk_gl_context_realize(gl, &error)) {
    gdk_gl_context_make_current(gl);
    // glGetString needs a current context, hence make_current before it and clear_current after.
    const auto* renderer = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const std::string_view name = renderer ? renderer : "";
    software = name.find("llvmpipe") != name.npos || name.find("softpipe") != name.npos ||
               name.find("Software Rasterizer") != name.npos;
    gdk_gl_context_clear_current();
  }
  g_clear_error(&error);
  if (gl) g_object_unref(gl);
  return software;
}

// Turns on one of the engine's features that are still off by default; one
// this engine does not have is left alone.
void enable_feature(WebKitSettings* settings, std::string_view identifier) {
  WebKitFeatureList* all = webkit_settings_get_all_features();
  for (gsize i = 0; i < webkit_feature_list_get_length(all); ++i) {
    WebKitFeature* feature = webkit_feature_list_get(all, i);
    // An exact, case-sensitive comparison of the identifier with each feature's name.
    if (identifier == webkit_feature_get_identifier(feature))
      webkit_settings_set_feature_enabled(settings, feature, TRUE);
  }
  webkit_feature_list_unref(all);
}

// Each 0–255 channel scales to GDK's 0–1 range: 255 gives 1.0 and 128 about 0.502.
GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Implements Backend over one GtkApplication. start registers the application and builds the
// WebKitWebContext that all views share. run enters the main loop and calls ready on the first
// activation. create_windows builds the views. post, post_after, evaluate, window_op and command
// then act on those windows from the main loop.
class GtkBackend final : public Backend {
 public:
  std::expected<void, std::string> start(Core& core) override;
  void run(std::function<void()> ready) override;
  void create_windows() override;
  void post(std::function<void()> fn) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> fn) override;
  void evaluate(const std::string& label, const std::string& script) override;
  void window_op(const std::string& label, WindowOp op) override;
  bool command(ShellCall& call) override;

 private:
  // A linear search by the spec's label, where the first match wins. Null means no window, which
  // callers turn into a no-op or a rejection.
  Window* find(std::string_view label) {
    for (Window& w : windows_)
      if (w.spec->label == label) return &w;
    return nullptr;
  }
  void activate();
  void create_window(const WindowSpec& spec);
  static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer window);
  bool window_command(ShellCall& call, Window& w);
  bool dialog_command(ShellCall& call, Window& w);

  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer window);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer window);
  static int on_command_line(GApplication* app, GApplicationCommandLine* cmdline, gpointer self);
  static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);

  Core* core_ = nullptr;
  GtkApplication* app_ = nullptr;
  WebKitWebContext* context_ = nullptr;
  // Measured once in start and applied to each view that create_window makes afterwards.
  bool software_gl_ = false;
  // A std::list, so adding a window never moves the existing ones whose addresses the signals
  // hold.
  std::list<Window> windows_;
  // Emptied by activate when it is called, so ready runs at most once.
  std::function<void()> ready_;
};

std::expected<void, std::string> GtkBackend::start(Core& core) {
  core_ = &core;
  // gtk_init_check returns false when no display opens, instead of ending the process, so the
  // failure reaches the caller as text.
  if (!gtk_init_check(nullptr, nullptr)) return std::unexpected("cannot open the display");
  // The product's name, not the executable's, in the window's class (which
  // task bars and window lists show) and wherever GLib names the program.
  g_set_application_name(core.config().product_name.c_str());
  gdk_set_program_class(core.config().product_name.c_str());
  // With the single-instance plugin, the application is unique under its identifier and receives
  // command lines. Without it, each start is an instance of its own.
  const bool single = core.find_plugin<SingleInstancePlugin>() != nullptr;
  // gtk_application_new requires a valid GApplication identifier, a dotted name such as a.b, so a
  // bad one is reported as an error here first.
  if (!g_application_id_is_valid(core.config().identifier.c_str()))
    return std::unexpected(fmt::format("`{}` is not a valid application identifier", core.config().identifier));
  app_ = gtk_application_new(core.config().identifier.c_str(),
                             single ? G_APPLICATION_HANDLES_COMMAND_LINE : G_APPLICATION_NON_UNIQUE);
  g_signal_connect(app_, "command-line", G_CALLBACK(on_command_line), this);
  g_signal_connect(app_, "activate", G_CALLBACK(+[](GApplication*, gpointer self) {
                     static_cast<GtkBackend*>(self)->activate();
                   }),
                   this);
  GError* error = nullptr;
  // Registration is the step that finds out whether another process already owns the identifier.
  if (!g_application_register(G_APPLICATION(app_), nullptr, &error)) {
    std::string text = fmt::format("cannot register the application: {}", error->message);
    g_error_free(error);
    return std::unexpected(text);
  }
  if (g_application_get_is_remote(G_APPLICATION(app_))) {
    // A second start: the running instance gets our arguments; we end here.
    std::vector<std::string> args = core.own_arguments();
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    // In the remote instance this forwards argv to the primary instance's command-line handler and
    // returns that handler's status.
    const int status = g_application_run(G_APPLICATION(app_), static_cast<int>(argv.size()), argv.data());
    // _exit skips stdio flushing and destructors, so pending output is flushed by hand first.
    std::fflush(nullptr);
    ::_exit(status);
  }
  // GTK settings are global, so any one window that asks for dark switches the preference for
  // every window.
  for (const WindowSpec& w : core.config().windows)
    if (w.dark) g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", TRUE, nullptr);

  // Measured before any view exists, so that hardware acceleration can be off from the very first
  // page.
  software_gl_ = gl_is_software();
  context_ = webkit_web_context_new();
  // Every window shares this context, so one scheme handler with the backend as its user data
  // serves them all.
  webkit_web_context_register_uri_scheme(context_, kScheme, on_scheme_request, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
  webkit_security_manager_register_uri_scheme_as_local(security, kScheme);
  // The scheme is treated as a secure origin and may take part in CORS requests, which
  // on_scheme_request's Access-Control-Allow-Origin header answers.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
  // Automation needs both the context's permission and views marked as controlled by automation,
  // which create_window sets from the same flag.
  if (core.config().automation) {
    webkit_web_context_set_automation_allowed(context_, TRUE);
    g_signal_connect(context_, "automation-started", G_CALLBACK(on_automation_started), this);
  }
  return {};
}

void GtkBackend::run(std::function<void()> ready) {
  // Kept until activate. g_application_run blocks in the main loop until the application quits.
  ready_ = std::move(ready);
  // The first start's own command line: GLib parses none of it (the
  // program has read its options already).
  std::string name = core_->own_arguments().empty() ? "shell" : core_->own_arguments()[0];
  char* argv[] = {name.data(), nullptr};
  // With an argc of 1, GLib sees only the program name.
  g_application_run(G_APPLICATION(app_), 1, argv);
}

// Emitted only when the application handles command lines, that is, in single-instance mode. The
// primary instance's own start then arrives as a local command line, and GApplication emits no
// activate for it, so activate is called by hand.
int GtkBackend::on_command_line(GApplication*, GApplicationCommandLine* cmdline, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  if (!g_application_command_line_get_is_remote(cmdline)) {
    self->activate();
    return 0;
  }
  int argc = 0;
  // A later start's arguments and working folder go to core; the remote process's
  // g_application_run returns the 0 given here.
  gchar** argv = g_application_command_line_get_arguments(cmdline, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  // A command line without a working folder passes the empty string.
  const gchar* cwd = g_application_command_line_get_cwd(cmdline);
  self->core_->second_start(std::move(args), cwd ? cwd : "");
  return 0;
}

void GtkBackend::activate() {
  // std::exchange empties ready_ before calling it, so a later activate calls nothing.
  if (auto ready = std::exchange(ready_, nullptr)) ready();
}

void GtkBackend::create_windows() {
  for (const WindowSpec& spec : core_->config().windows) create_window(spec);
}

void GtkBackend::create_window(const WindowSpec& spec) {
  // Placed in the std::list before any signal takes &w, and it stays at that address.
  Window& w = windows_.emplace_back();
  w.core = core_;
  w.spec = &spec;
  // A URL containing "://" loads as given. Anything else becomes an asset-scheme address:
  // "index.html" becomes kAssetOrigin followed by "/index.html".
  const bool absolute = spec.url.find("://") != std::string::npos;
  w.start_url = absolute ? spec.url : std::string(kAssetOrigin) + start_path(spec.url);

  GtkWidget* window = gtk_application_window_new(app_);
  w.window = GTK_WINDOW(window);
  gtk_window_set_title(w.window, spec.title.c_str());
  gtk_window_set_default_size(w.window, spec.width, spec.height);
  gtk_window_set_resizable(w.window, spec.resizable);
  // Size hints are set only when a minimum is configured; a zero in one dimension leaves that
  // dimension without a limit.
  if (spec.min_width > 0 || spec.min_height > 0) {
    GdkGeometry hints{};
    hints.min_width = spec.min_width;
    hints.min_height = spec.min_height;
    gtk_window_set_geometry_hints(w.window, nullptr, &hints, GDK_HINT_MIN_SIZE);
  }
  if (spec.centred) gtk_window_set_position(w.window, GTK_WIN_POS_CENTER);

  GtkCssProvider* css = gtk_css_provider_new();
  // CSS rgba takes 0–255 colour channels but alpha from 0 to 1, so an alpha of 255 becomes 1 and
  // 128 about 0.502.
  const std::string rule = fmt::format("window {{ background-color: rgba({},{},{},{}); }}", spec.background.r,
                                       spec.background.g, spec.background.b, spec.background.a / 255.0);
  gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(css),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context holds its own reference to the provider.
  g_object_unref(css);

  GList* icons = nullptr;
  // Each icon is PNG bytes decoded in memory. One that fails to load is skipped and does not stop
  // the window.
  for (std::span<const std::uint8_t> png : core_->config().icons) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (loader && gdk_pixbuf_loader_write(loader, png.data(), png.size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader))
        icons = g_list_append(icons, g_object_ref(pixbuf));
    }
    if (loader) g_object_unref(loader);
  }
  if (icons) {
    gtk_window_set_icon_list(w.window, icons);
    // gtk_window_set_icon_list takes its own references, so the list and this function's
    // references are freed here.
    g_list_free_full(icons, g_object_unref);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // The page scripts are injected into the top frame only, at document start, which is before any
  // of the page's own scripts on every load.
  WebKitUserScript* script =
      webkit_user_script_new(page_scripts(*core_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, script);
  webkit_user_script_unref(script);
  g_signal_connect(content, "script-message-with-reply-received::shell", G_CALLBACK(on_script_message), &w);
  // Registering with a reply makes the page's postMessage on this handler return a promise, which
  // PendingReply::send settles.
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandler, nullptr);

  w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context_, "user-content-manager",
                                        content, "is-controlled-by-automation", core_->config().automation, nullptr));
  // The view holds the content manager now, so the creation reference is dropped.
  g_object_unref(content);
  const GdkRGBA bg = to_gdk(spec.background);
  webkit_web_view_set_background_color(w.view, &bg);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
  webkit_settings_set_enable_developer_extras(settings, core_->config().developer_tools);
  // Scripts may not open windows by themselves, and on_decide_policy turns any new-window request
  // into a navigation or an outside open.
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  if (software_gl_)
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // A page may set the frame rate of its animations (Animation.frameRate): a
  // slow one then costs fewer frames than one every display refresh.
  enable_feature(settings, "WebAnimationsCustomFrameRate");
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  if (!core_->config().developer_tools) {
    // Back, Reload and the inspector mean nothing in the program's window.
    g_signal_connect(w.view, "context-menu", G_CALLBACK(+[](WebKitWebView*, WebKitContextMenu*, GdkEvent*,
                                                             WebKitHitTestResult*, gpointer) -> gboolean {
                       return TRUE;
                     }),
                     nullptr);
  }

  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w.view));
  gtk_widget_show_all(window);
  // The load starts once the view is shown. It passes through on_decide_policy and, for the asset
  // scheme, through on_scheme_request.
  webkit_web_view_load_uri(w.view, w.start_url.c_str());
}

void GtkBackend::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  const gchar* path = webkit_uri_scheme_request_get_path(request);
  // A null path is served as the empty path, which no asset has, so the answer is 404.
  Response r = serve_asset(self->core_->config(), path ? path : "");
  const gsize size = r.body.size();
  GInputStream* stream =
      g_memory_input_stream_new_from_data(g_memdup2(r.body.data(), size), static_cast<gssize>(size), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_status(response, r.status, nullptr);
  webkit_uri_scheme_response_set_content_type(response, r.media_type.c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (!r.policy.empty()) soup_message_headers_append(headers, "Content-Security-Policy", r.policy.c_str());
  // no-store makes every load decode the asset again rather than reuse a cached copy.
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Module scripts and crossorigin style sheets are fetched in CORS mode,
  // which the scheme's answers must allow for the page's own origin.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", std::string(kAssetOrigin).c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

gboolean GtkBackend::on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                       gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Shared, so that the Sender can be copied freely while WebKit's reply and context stay alive
  // until the last copy is gone.
  auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
  Responder::Sender send = [pending](bool ok, std::string text) { pending->send(ok, text); };
  // The page must post a string; any other value is answered at once with an error.
  if (!jsc_value_is_string(value)) {
    send(false, "malformed bridge message: expected a JSON text");
    return TRUE;
  }
  gchar* text = jsc_value_to_string(value);
  const gchar* uri = webkit_web_view_get_uri(w->view);
  // local is judged from the view's address when the message arrives, through is_local_url, and is
  // passed to handle_message with the window's label.
  const bool local = uri && is_local_url(w->core->config(), uri);
  w->core->handle_message(w->spec->label, local, text ? text : "", std::move(send));
  g_free(text);
  // TRUE tells WebKit that this handler answers, through PendingReply.
  return TRUE;
}

void GtkBackend::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
  // Committed: the new document replaces the old one, whose scripts are gone.
  if (event == WEBKIT_LOAD_COMMITTED) {
    auto* w = static_cast<Window*>(data);
    // Core learns, per window, that the page has been replaced.
    w->core->page_loaded(w->spec->label);
  }
}

gboolean GtkBackend::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                      gpointer data) {
  auto* w = static_cast<Window*>(data);
  // Responses are left to WebKit's default handling by returning FALSE.
  if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  const gchar* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
  const std::string url = uri ? uri : "";
  // navigation_policy judges the target against the window's start address.
  const Navigation go = navigation_policy(w->core->config(), w->start_url, url);
  // A new window never opens: what it would show goes where a link would.
  if (go == Navigation::Stay && type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
    webkit_policy_decision_use(decision);
    return TRUE;
  }
  webkit_policy_decision_ignore(decision);
  // The outside open's result is discarded, because the navigation is ignored either way.
  if (go == Navigation::OpenOutside) (void)w->core->open_url(url);
  return TRUE;
}

void GtkBackend::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
  auto* self = static_cast<GtkBackend*>(data);
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, self->core_->config().product_name.c_str());
  unsigned major = 0, minor = 0, micro = 0;
  // A version such as "1.4.2" gives 1, 4, 2. Parts that sscanf cannot read stay 0, so "2" gives
  // 2.0.0.
  std::sscanf(self->core_->config().version.c_str(), "%u.%u.%u", &major, &minor, &micro);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  // A session drives the existing window; it may make none of its own.
  g_signal_connect(session, "create-web-view", G_CALLBACK(+[](WebKitAutomationSession*, gpointer d) -> WebKitWebView* {
                     auto* s = static_cast<GtkBackend*>(d);
                     // The first window created, or null when there is none.
                     return s->windows_.empty() ? nullptr : s->windows_.front().view;
                   }),
                   self);
}

namespace {

// Runs the posted function once. G_SOURCE_REMOVE removes the source, and GLib then calls
// free_posted to delete the heap copy.
gboolean run_posted(gpointer p) {
  (*static_cast<std::function<void()>*>(p))();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer p) { delete static_cast<std::function<void()>*>(p); }

}  // namespace

// On the default context, g_main_context_invoke_full runs fn at once when the caller already owns
// that context and queues it otherwise. free_posted deletes the copy in both cases.
void GtkBackend::post(std::function<void()> fn) {
  // The default priority is above GTK's redraw (G_PRIORITY_HIGH_IDLE + 20),
  // so a page that animates holds no answer or event back here: from a
  // worker's emit to the page's listener takes a few milliseconds while the
  // page animates, at this priority as at G_PRIORITY_HIGH (window_bench
  // events).
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(fn)),
                             free_posted);
}

void GtkBackend::post_after(std::chrono::milliseconds delay, std::function<void()> fn) {
  // A negative delay is clamped to 0, so -5 ms runs as soon as the loop reaches default priority;
  // the count is then narrowed to guint milliseconds.
  g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(std::max<std::int64_t>(delay.count(), 0)), run_posted,
                     new std::function<void()>(std::move(fn)), free_posted);
}

void GtkBackend::evaluate(const std::string& label, const std::string& script) {
  // A label with no window drops the script. The evaluation's result and errors are not collected.
  if (Window* w = find(label))
    webkit_web_view_evaluate_javascript(w->view, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
}

void GtkBackend::window_op(const std::string& label, WindowOp op) {
  Window* w = find(label);
  if (!w) return;
  switch (op) {
    case WindowOp::Unminimize:
      gtk_window_deiconify(w->window);
      break;
    case WindowOp::Focus: {
      GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w->window));
      // On X11, the server's current time is passed as the user time with the presentation. On
      // other displays GDK_CURRENT_TIME is passed.
      guint32 time = gdk && GDK_IS_X11_WINDOW(gdk) ? gdk_x11_get_server_time(gdk) : GDK_CURRENT_TIME;
      gtk_window_present_with_time(w->window, time);
      break;
    }
    case WindowOp::Minimize:
      gtk_window_iconify(w->window);
      break;
  }
}

json size_json(int width, int height) { return {{"width", width}, {"height", height}}; }
json position_json(int x, int y) { return {{"x", x}, {"y", y}}; }

// No monitor gives null. Geometry is in GDK's logical units, and the scale turns it into device
// pixels: 1920x1080 at scale 2 reports 3840x2160.
json monitor_json(GdkMonitor* m) {
  if (!m) return nullptr;
  GdkRectangle r;
  gdk_monitor_get_geometry(m, &r);
  const int scale = gdk_monitor_get_scale_factor(m);
  const char* model = gdk_monitor_get_model(m);
  // A monitor without a model gets a null name.
  return {{"name", model ? json(model) : json(nullptr)},
          {"size", size_json(r.width * scale, r.height * scale)},
          {"position", position_json(r.x * scale, r.y * scale)},
          {"scaleFactor", scale}};
}

bool GtkBackend::command(ShellCall& call) {
  Window* w = find(call.window);
  // The calling window is the default, and a string label argument picks another. A label that
  // names no window leaves w null, even when the call came from a real window.
  if (auto label = call.args.find("label"); label != call.args.end() && label->is_string())
    w = find(label->get<std::string>());
  if (!w) {
    // Calls outside the three families are left unanswered here by returning false. Calls inside
    // them are rejected because the window is missing.
    if (!call.name.starts_with("window.") && !call.name.starts_with("webview.") && !call.name.starts_with("dialog."))
      return false;
    call.reply.reject(fmt::format("{}: no such window", call.name));
    return true;
  }
  if (call.name.starts_with("dialog.")) return dialog_command(call, *w);
  return window_command(call, *w);
}

// What a window query reads: the window, its GDK side, its scale and
// the call's arguments.
struct WindowQuery {
  const std::string& name;
  const json& args;
  const std::list<Window>& windows;
  const Window& w;
  GtkWindow* win;
  GdkWindow* gdk;
  // Read once in window_command, so each query sees one snapshot. State and frame are zero when
  // the window has no GdkWindow yet.
  GdkWindowState state;
  int scale;
  GdkDisplay* display;
  GdkRectangle frame;
  bool developer_tools;
};

// An answer, or the whole text of a rejection.
using QueryResult = std::expected<json, std::string>;

std::string not_available(const WindowQuery& q, std::string_view why) {
  return fmt::format("{} is not available in this shell: {}", q.name, why);
}

// GTK gives a logical size; multiplying by the scale gives device pixels, like every other size
// answer here.
QueryResult inner_size(const WindowQuery& q) {
  int width = 0, height = 0;
  gtk_window_get_size(q.win, &width, &height);
  return size_json(width * q.scale, height * q.scale);
}

QueryResult inner_position(const WindowQuery& q) {
  int x = 0, y = 0;
  // Without a GdkWindow the origin is answered as 0,0.
  if (q.gdk) gdk_window_get_origin(q.gdk, &x, &y);
  return position_json(x * q.scale, y * q.scale);
}

QueryResult monitor_from_point(const WindowQuery& q) {
  auto x = q.args.find("x"), y = q.args.find("y");
  if (x == q.args.end() || y == q.args.end() || !x->is_number() || !y->is_number())
    return std::unexpected(fmt::format("{}: keys x and y must be numbers", q.name));
  // The point arrives in device pixels and is divided by the scale for GDK: x 3000 at scale 2 asks
  // for 1500. get<int> truncates a fractional number.
  return monitor_json(gdk_display_get_monitor_at_point(q.display, x->get<int>() / q.scale, y->get<int>() / q.scale));
}

QueryResult available_monitors(const WindowQuery& q) {
  json list = json::array();
  // Monitors in GDK's index order; a missing one becomes a null entry.
  for (int i = 0; i < gdk_display_get_n_monitors(q.display); ++i)
    list.push_back(monitor_json(gdk_display_get_monitor(q.display, i)));
  return list;
}

QueryResult cursor_position(const WindowQuery& q) {
  int x = 0, y = 0;
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(q.display));
  // With no pointer device the answer is 0,0.
  if (pointer) gdk_device_get_position(pointer, nullptr, &x, &y);
  return position_json(x * q.scale, y * q.scale);
}

// Needs both the spec's flag and a window that is resizable at that moment.
bool maximizable(const WindowQuery& q) { return q.w.spec->maximizable && gtk_window_get_resizable(q.win); }

// Does nothing when the window is not maximizable; the answer is null either way.
QueryResult toggle_maximize(const WindowQuery& q) {
  if (maximizable(q)) {
    if (gtk_window_is_maximized(q.win)) gtk_window_unmaximize(q.win);
    else gtk_window_maximize(q.win);
  }
  return nullptr;
}

QueryResult toggle_inspector(const WindowQuery& q) {
  if (!q.developer_tools) return std::unexpected(not_available(q, "this build has no developer tools"));
  WebKitWebInspector* inspector = webkit_web_view_get_inspector(q.w.view);
  // The inspector has a web view only while it is shown, so that view's presence decides between
  // closing and opening.
  if (webkit_web_inspector_get_web_view(inspector)) webkit_web_inspector_close(inspector);
  else webkit_web_inspector_show(inspector);
  return nullptr;
}

// The window and web-view commands, by name.
constexpr auto kWindowQueries = std::to_array<std::pair<std::string_view, QueryResult (*)(const WindowQuery&)>>({
    {"window.list",
     [](const WindowQuery& q) -> QueryResult {
       json labels = json::array();
       // Labels come in creation order.
       for (const Window& x : q.windows) labels.push_back(x.spec->label);
       return labels;
     }},
    {"window.title",
     [](const WindowQuery& q) -> QueryResult { return gtk_window_get_title(q.win) ? gtk_window_get_title(q.win) : ""; }},
    {"window.theme", [](const WindowQuery& q) -> QueryResult { return q.w.spec->dark ? "dark" : "light"; }},
    {"window.scale_factor", [](const WindowQuery& q) -> QueryResult { return q.scale; }},
    {"window.inner_size", inner_size},
    {"window.outer_size",
     [](const WindowQuery& q) -> QueryResult { return size_json(q.frame.width * q.scale, q.frame.height * q.scale); }},
    {"window.inner_position", inner_position},
    {"window.outer_position",
     [](const WindowQuery& q) -> QueryResult { return position_json(q.frame.x * q.scale, q.frame.y * q.scale); }},
    {"window.current_monitor",
     [](const WindowQuery& q) -> QueryResult {
       return monitor_json(q.gdk ? gdk_display_get_monitor_at_window(q.display, q.gdk) : nullptr);
     }},
    {"window.primary_monitor",
     [](const WindowQuery& q) -> QueryResult {
       GdkMonitor* m = gdk_display_get_primary_monitor(q.display);
       // Without a primary monitor, monitor 0 is used; monitor_json answers null if that is
       // missing too.
       return monitor_json(m ? m : gdk_display_get_monitor(q.display, 0));
     }},
    {"window.available_monitors", available_monitors},
    {"window.monitor_from_point", monitor_from_point},
    {"window.cursor_position", cursor_position},
    {"window.activity_name",
     [](const WindowQuery& q) -> QueryResult { return std::unexpected(not_available(q, "it exists only on mobile systems")); }},
    {"window.scene_identifier",
     [](const WindowQuery& q) -> QueryResult { return std::unexpected(not_available(q, "it exists only on mobile systems")); }},
    {"window.is_always_on_top", [](const WindowQuery& q) -> QueryResult { return (q.state & GDK_WINDOW_STATE_ABOVE) != 0; }},
    {"window.is_closable", [](const WindowQuery& q) -> QueryResult { return bool(gtk_window_get_deletable(q.win)); }},
    {"window.is_decorated", [](const WindowQuery& q) -> QueryResult { return bool(gtk_window_get_decorated(q.win)); }},
    {"window.is_enabled",
     [](const WindowQuery& q) -> QueryResult { return bool(gtk_widget_get_sensitive(GTK_WIDGET(q.win))); }},
    {"window.is_focused", [](const WindowQuery& q) -> QueryResult { return bool(gtk_window_is_active(q.win)); }},
    {"window.is_fullscreen",
     [](const WindowQuery& q) -> QueryResult { return (q.state & GDK_WINDOW_STATE_FULLSCREEN) != 0; }},
    {"window.is_maximizable", [](const WindowQuery& q) -> QueryResult { return maximizable(q); }},
    {"window.is_maximized", [](const WindowQuery& q) -> QueryResult { return bool(gtk_window_is_maximized(q.win)); }},
    {"window.is_minimizable", [](const WindowQuery&) -> QueryResult { return true; }},
    {"window.is_minimized",
     [](const WindowQuery& q) -> QueryResult { return (q.state & GDK_WINDOW_STATE_ICONIFIED) != 0; }},
    {"window.is_resizable", [](const WindowQuery& q) -> QueryResult { return bool(gtk_window_get_resizable(q.win)); }},
    {"window.is_visible",
     [](const WindowQuery& q) -> QueryResult { return bool(gtk_widget_is_visible(GTK_WIDGET(q.win))); }},
    {"window.toggle_maximize", toggle_maximize},
    {"webview.list",
     [](const WindowQuery& q) -> QueryResult {
       json list = json::array();
       // Each window holds one view that fills it, so a view's label is its window's label.
       for (const Window& x : q.windows) list.push_back({{"label", x.spec->label}, {"windowLabel", x.spec->label}});
       return list;
     }},
    {"webview.position", [](const WindowQuery&) -> QueryResult { return position_json(0, 0); }},  // fills its window
    {"webview.size",
     [](const WindowQuery& q) -> QueryResult {
       GtkAllocation a;
       gtk_widget_get_allocation(GTK_WIDGET(q.w.view), &a);
       // The view's allocation in logical units, scaled to device pixels.
       return size_json(a.width * q.scale, a.height * q.scale);
     }},
    {"webview.toggle_inspector", toggle_inspector},
});

bool GtkBackend::window_command(ShellCall& call, Window& w) {
  // Exact name lookup in the table. An unknown name returns false without touching the reply.
  auto entry = std::ranges::find_if(kWindowQueries, [&](const auto& e) { return e.first == call.name; });
  if (entry == kWindowQueries.end()) return false;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(w.window));
  GdkRectangle frame{};
  // Frame extents include the window manager's decorations, unlike gtk_window_get_size, and they
  // stay zero without a GdkWindow.
  if (gdk) gdk_window_get_frame_extents(gdk, &frame);
  const WindowQuery query{call.name,
                          call.args,
                          windows_,
                          w,
                          w.window,
                          gdk,
                          gdk ? gdk_window_get_state(gdk) : GdkWindowState(0),
                          gtk_widget_get_scale_factor(GTK_WIDGET(w.window)),
                          gtk_widget_get_display(GTK_WIDGET(w.window)),
                          frame,
                          core_->config().developer_tools};
  QueryResult r = entry->second(query);
  // A result is sent as JSON text, and a rejection carries its message as it is.
  if (r) call.reply.resolve(r->dump());
  else call.reply.reject(std::move(r).error());
  return true;
}

// Keeps a dialog's responder until the player answers.
struct DialogWait {
  // Allocated per dialog and owned by the response handler, which answers and then deletes it
  // through a unique_ptr.
  Responder reply;
  bool ok_cancel = false;
  bool multiple = false;
};

bool GtkBackend::dialog_command(ShellCall& call, Window& w) {
  const json& args = call.args;
  // A missing or wrongly typed argument reads as empty text or false, not as an error.
  auto text = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto flag = [&](const char* key) {
    auto it = args.find(key);
    return it != args.end() && it->is_boolean() && it->get<bool>();
  };
  if (call.name == "dialog.open") {
    const bool directory = flag("directory");
    const std::string title = text("title");
    GtkFileChooserNative* chooser = gtk_file_chooser_native_new(
        title.c_str(), w.window, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(chooser), TRUE);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(chooser), flag("multiple"));
    if (const std::string start = text("defaultPath"); !start.empty())
      gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(chooser), start.c_str());
    // The reply moves into the wait, so call.reply is empty from here on, and the answer comes
    // from the response handler.
    auto* wait = new DialogWait{std::move(call.reply), false, flag("multiple")};
    g_signal_connect(chooser, "response", G_CALLBACK(+[](GtkNativeDialog* d, int response, gpointer p) {
                       std::unique_ptr<DialogWait> wait(static_cast<DialogWait*>(p));
                       json result = nullptr;
                       if (response == GTK_RESPONSE_ACCEPT) {
                         GSList* files = gtk_file_chooser_get_filenames(GTK_FILE_CHOOSER(d));
                         json list = json::array();
                         for (GSList* f = files; f; f = f->next) list.push_back(static_cast<char*>(f->data));
                         g_slist_free_full(files, g_free);
                         // An accept with no files gives null, as a cancel does. Otherwise the
                         // answer is the whole list when multiple was asked for, and the first
                         // path if not: ["/a","/b"] or "/a".
                         if (!list.empty()) result = wait->multiple ? list : list[0];
                       }
                       wait->reply.resolve(result.dump());
                       // The chooser's creation reference is dropped after the answer has been
                       // sent.
                       g_object_unref(d);
                     }),
                     wait);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(chooser));
    return true;
  }
  if (call.name == "dialog.message") {
    const std::string kind = text("kind");
    const bool ok_cancel = text("buttons") == "OkCancel";
    // An explicit warning or error kind wins; failing that, OK/Cancel makes a question, and
    // anything else is information.
    const GtkMessageType type = kind == "warning" ? GTK_MESSAGE_WARNING
                                : kind == "error" ? GTK_MESSAGE_ERROR
                                : ok_cancel      ? GTK_MESSAGE_QUESTION
                                                 : GTK_MESSAGE_INFO;
    GtkWidget* dialog = gtk_message_dialog_new(w.window, GtkDialogFlags(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT), type,
                                               ok_cancel ? GTK_BUTTONS_OK_CANCEL : GTK_BUTTONS_OK, "%s",
                                               text("message").c_str());
    const std::string title = text("title");
    // An empty title falls back to the window's own title.
    gtk_window_set_title(GTK_WINDOW(dialog), title.empty() ? w.spec->title.c_str() : title.c_str());
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), GTK_RESPONSE_OK);
    auto* wait = new DialogWait{std::move(call.reply), ok_cancel, false};
    g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, int response, gpointer p) {
                       std::unique_ptr<DialogWait> wait(static_cast<DialogWait*>(p));
                       // true only for OK. Cancel, closing the dialog or Escape all give false.
                       wait->reply.resolve(json(response == GTK_RESPONSE_OK).dump());
                       gtk_widget_destroy(GTK_WIDGET(d));
                     }),
                     wait);
    gtk_widget_show_all(dialog);
    return true;
  }
  return false;
}

}  // namespace

std::unique_ptr<Backend> make_backend() { return std::make_unique<GtkBackend>(); }

}  // namespace shell
