/*
 * Hosts the application's page in one GTK window holding a WebKitGTK web view, and runs the GTK
 * main loop. Page assets are served from a custom URI scheme through the options' asset callback.
 * Navigation away from app URIs and new windows are refused. Page messages on the "bridge" handler
 * go to the bridge object and are answered asynchronously. Work from other threads enters through
 * post, which queues it and drains it on the GTK thread at idle. The expected order is create,
 * then run; run builds the window, fires the ready callback on the first idle and blocks in
 * gtk_main until exit quits the loop.
 */
#include "platform/linux/gtk_shell.hpp"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <exception>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/panic.hpp"
#include "platform/web_bridge.hpp"
#include "platform/linux/tray.hpp"

namespace platform::gtk {
namespace fs = std::filesystem;

namespace {
// Log target for every message from this file.
constexpr const char* kTarget = "app_lib::shell";

using core::guarded;

}  // namespace

// Wraps the top-level widget: w_ becomes null when the widget is destroyed, so each method becomes
// a no-op from then on, and alive_ (the shell's window_alive_) mirrors whether the widget exists.
class GtkWindow_ final : public Window {
 public:
  GtkWindow_(GtkWidget* w, std::atomic<bool>* alive) : w_(w), alive_(alive) { alive_->store(true); }
  void show() override { if (w_) gtk_widget_show(w_); }
  void hide() override { if (w_) gtk_widget_hide(w_); }
  void minimize() override { if (w_) gtk_window_iconify(GTK_WINDOW(w_)); }
  void unminimize() override { if (w_) gtk_window_deiconify(GTK_WINDOW(w_)); }
  void set_focus() override { if (w_) gtk_window_present(GTK_WINDOW(w_)); }
  void destroy() override {
    if (w_) gtk_widget_destroy(w_);  // the destroy signal clears w_
  }
  // The handler returns true to keep the window open; on_delete turns that into GTK's stop value.
  void on_close_requested(std::function<bool()> handler) override { close_handler_ = std::move(handler); }

  GtkWidget* w_;
  std::atomic<bool>* alive_;
  std::function<bool()> close_handler_;
};

// The shell's own script world and its watcher: once per frame at most, it
// says that the page's elements (or a hint) changed.
constexpr const char* kShellWorld = "quarvelin-shell";
// The queued flag folds every mutation before the next animation frame into one message; for
// example, 50 nodes inserted in one task send a single pageChanged. Only tree changes and title
// attribute changes are observed.
constexpr const char* kPageChangeWatcher = R"js((() => {
  let queued = false;
  const tell = () => {
    if (queued) return;
    queued = true;
    requestAnimationFrame(() => {
      queued = false;
      window.webkit.messageHandlers.pageChanged.postMessage("");
    });
  };
  new MutationObserver(tell).observe(document, { childList: true, subtree: true, attributes: true, attributeFilter: ["title"] });
})();)js";

// The window wrapper's address is the user data of the window's signals, so it stays at that
// address for the shell's life.
struct GtkShell::Impl {
  WebKitWebContext* context = nullptr;
  WebKitUserContentManager* content = nullptr;
  WebKitWebView* view = nullptr;
  std::unique_ptr<GtkWindow_> window;
  std::function<void()> on_ready;
};

// The C callbacks, a friend of the shell.
struct Callbacks {
  // Only URIs whose host equals options.host reach the asset callback, with an empty path turned
  // into "/"; every other request gets "not found" as its body. The reply is then wrapped as a
  // stream response carrying its status, MIME type, the CSP header when one is set, nosniff and
  // no-cache.
  static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* self = static_cast<GtkShell*>(data);
  guarded([&] {
    const GtkShellOptions* opts = &self->options_;
    AssetReply reply;
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (parsed && opts && g_strcmp0(g_uri_get_host(parsed), opts->host.c_str()) == 0) {
      // The parsed path carries no query or fragment and is already decoded.
      std::string path = g_uri_get_path(parsed);
      if (path.empty()) path = "/";
      reply = opts->assets(path);
    } else {
      reply.body = "not found";
    }
    if (parsed) g_uri_unref(parsed);

    gsize size = reply.body.size();
    // g_bytes_new copies the body, and the stream keeps its own reference to the bytes, so both
    // the reply and this reference can go.
    GBytes* bytes = g_bytes_new(reply.body.data(), size);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(resp, static_cast<guint>(reply.status), nullptr);
    webkit_uri_scheme_response_set_content_type(resp, reply.mime.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    if (!reply.csp.empty()) soup_message_headers_append(headers, "Content-Security-Policy", reply.csp.c_str());
    soup_message_headers_append(headers, "Content-Type", reply.mime.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    webkit_uri_scheme_response_set_http_headers(resp, headers);
    webkit_uri_scheme_request_finish_with_response(request, resp);
    g_object_unref(resp);
  });
}

  // TRUE stops GTK from destroying the window; without a handler, or when the handler returns
  // false, the close goes ahead.
  static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer data) {
    auto* win = static_cast<GtkWindow_*>(data);
    bool prevent = false;
    guarded([&] { prevent = win->close_handler_ && win->close_handler_(); });
    return prevent ? TRUE : FALSE;
  }
  // After this, the wrapper's methods do nothing and main_window returns null.
  static void on_destroy(GtkWidget*, gpointer data) {
    auto* win = static_cast<GtkWindow_*>(data);
    win->w_ = nullptr;
    win->alive_->store(false);
  }

  // Response decisions get WebKit's default handling. A navigation action to an app URI is
  // allowed; any other navigation action, and any new-window action, is logged and ignored.
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                   gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    std::string uri = webkit_uri_request_get_uri(req);
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && self->is_app_uri(uri)) return FALSE;
    core::log_warn(kTarget, "refused navigation to {}", uri);
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }

  // WEBKIT_LOAD_COMMITTED is the point where the new document has replaced the old one, so
  // listeners registered by the old page are dropped there.
  static void on_load_changed(WebKitWebView* view, WebKitLoadEvent ev, gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    guarded([&] {
      if (ev == WEBKIT_LOAD_COMMITTED) {
        // A new document has no callbacks from the old one.
        self->listeners_for_reload();
      } else if (ev == WEBKIT_LOAD_FINISHED) {
        const char* uri = webkit_web_view_get_uri(view);
        core::log_info(kTarget, "main window loaded {}", uri ? uri : "");
      }
    });
  }

  // FALSE leaves the failure to WebKit's default handling after logging.
  static gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* err, gpointer) {
    core::log_warn(kTarget, "main window failed to load {}: {}", uri ? uri : "", err ? err->message : "");
    return FALSE;
  }

  static void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    core::log_error(kTarget, "the web view's process ended ({}); reloading the page",
                    reason == WEBKIT_WEB_PROCESS_CRASHED ? "crashed" : "exceeded its memory limit");
    // The page is reloaded whatever the reason; a page that keeps crashing its process is reloaded
    // each time.
    webkit_web_view_reload(view);
  }

  // Returning null means no new web view is created.
  static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer) {
    WebKitURIRequest* req = webkit_navigation_action_get_request(action);
    core::log_warn(kTarget, "refused to open a new window for {}", webkit_uri_request_get_uri(req));
    return nullptr;
  }

  static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                             gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    guarded([&] {
      const char* uri = webkit_web_view_get_uri(self->impl_->view);
      // Messages are refused when the view's current page is not an app URI or when the value is
      // not a string.
      if (!uri || !self->is_app_uri(uri) || !jsc_value_is_string(value)) {
        webkit_script_message_reply_return_error_message(reply, "not allowed");
        return;
      }
      char* raw = jsc_value_to_string(value);
      std::string text = raw ? raw : "";
      g_free(raw);
      JSCContext* ctx = jsc_value_get_context(value);
      // The context and the reply get extra references because the answer can come after this
      // handler returns; the posted closure drops both once it has returned the value.
      g_object_ref(ctx);
      webkit_script_message_reply_ref(reply);
      Responder responder(bridge_command(text), [self, ctx, reply](bool ok, nlohmann::ordered_json v) {
        std::string answer = bridge_envelope(ok, std::move(v));
        // The answer is handed to post, so the reply is always returned from the GTK thread,
        // whichever thread calls the responder.
        self->post([ctx, reply, answer] {
          JSCValue* s = jsc_value_new_string(ctx, answer.c_str());
          webkit_script_message_reply_return_value(reply, s);
          g_object_unref(s);
          webkit_script_message_reply_unref(reply);
          g_object_unref(ctx);
        });
      });
      self->bridge_.handle_message(text, std::move(responder));
    });
    // TRUE tells WebKit that the reply will be given later through the held reference.
    return TRUE;
  }

  static void on_page_changed(WebKitUserContentManager*, gpointer, gpointer data) {
    guarded([&] { static_cast<GtkShell*>(data)->recheck_pointer_target(); });
  }

  // Runs once: G_SOURCE_REMOVE drops the idle source after the first call.
  static gboolean on_ready_idle(gpointer data) {
    auto* self = static_cast<GtkShell*>(data);
    guarded([&] { self->become_ready(); });
    return G_SOURCE_REMOVE;
  }

  static gboolean on_signal(gpointer data) {
    core::log_info(kTarget, "asked to end by a signal; exiting");
    // The source stays installed, so a second signal calls exit again.
    static_cast<GtkShell*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
  }

  // Each scheduled idle drains the queue once and is then removed.
  static gboolean on_drain(gpointer data) {
    static_cast<GtkShell*>(data)->drain_queue();
    return G_SOURCE_REMOVE;
  }
};

// Private: instances come only from create, after GTK has been initialised.
GtkShell::GtkShell(GtkShellOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}
GtkShell::~GtkShell() = default;

std::expected<std::unique_ptr<GtkShell>, std::string> GtkShell::create(GtkShellOptions options) {
  // The name desktops show for the program, the tray item's title among them
  // (it would otherwise be the executable's file name).
  if (!options.window.title.empty()) g_set_application_name(options.window.title.c_str());
  // gtk_init_check must succeed before any widget exists; on failure the error names DISPLAY when
  // it is set and non-empty, else WAYLAND_DISPLAY, else "(none set)".
  if (!gtk_init_check(nullptr, nullptr)) {
    const char* d = std::getenv("DISPLAY");
    const char* w = std::getenv("WAYLAND_DISPLAY");
    // Example: DISPLAY unset and WAYLAND_DISPLAY "wayland-0" gives "cannot open display
    // wayland-0".
    return std::unexpected(fmt::format("failed to initialise GTK: cannot open display {}",
                                       d && *d ? d : (w && *w ? w : "(none set)")));
  }
  return std::unique_ptr<GtkShell>(new GtkShell(std::move(options)));
}

std::string GtkShell::start_uri() const { return platform::start_uri(options_); }

bool GtkShell::is_app_uri(const std::string& uri) const { return platform::is_app_uri(options_, uri); }

void GtkShell::set_invoke_handler(InvokeHandler handler) { bridge_.set_invoke_handler(std::move(handler)); }

void GtkShell::create_main_window() {
  WebKitWebsiteDataManager* data = nullptr;
  // Without a data folder the data manager is ephemeral, so storage and cookies are lost when the
  // program ends.
  if (options_.app_data_dir) {
    // Local storage and cookies survive restarts under the data folder.
    std::string base = (*options_.app_data_dir / "webview").string();
    std::string cache = (*options_.app_data_dir / "webview-cache").string();
    data = webkit_website_data_manager_new("base-data-directory", base.c_str(), "base-cache-directory",
                                           cache.c_str(), nullptr);
  } else {
    data = webkit_website_data_manager_new_ephemeral();
  }
  impl_->context = webkit_web_context_new_with_website_data_manager(data);
  // The context holds its own reference to the data manager, so this one can be dropped.
  g_object_unref(data);
  webkit_web_context_set_cache_model(impl_->context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  // Requests on options_.scheme reach on_scheme_request with the shell as user data, so the shell
  // outlives the context.
  webkit_web_context_register_uri_scheme(impl_->context, options_.scheme.c_str(), Callbacks::on_scheme_request, this, nullptr);
  WebKitSecurityManager* sm = webkit_web_context_get_security_manager(impl_->context);
  // The scheme counts as secure and CORS-enabled, so pages loaded from it are treated as secure
  // and may make CORS requests on it.
  webkit_security_manager_register_uri_scheme_as_secure(sm, options_.scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(sm, options_.scheme.c_str());

  impl_->content = webkit_user_content_manager_new();
  // Injected at document start into the top frame only; the argument is the JavaScript expression
  // that reaches the native handler.
  WebKitUserScript* script = webkit_user_script_new(
      bridge_script("window.webkit && window.webkit.messageHandlers.bridge").c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl_->content, script);
  webkit_user_script_unref(script);
  g_signal_connect(impl_->content, "script-message-with-reply-received::bridge", G_CALLBACK(Callbacks::on_message), this);
  // The with-reply handler lets on_message answer each postMessage through its
  // WebKitScriptMessageReply.
  webkit_user_content_manager_register_script_message_handler_with_reply(impl_->content, "bridge", nullptr);

  // The page's hints are the web view's native tooltips (the `title` of the
  // element under the pointer), and the web view looks for the element under
  // the pointer only when the pointer moves. When the page replaces or
  // re-renders a screen under a pointer at rest, the hint of an element that
  // is gone would stay drawn over the new screen. A script of our own, in a
  // world of its own that the page cannot reach, says when the page's
  // elements changed; the shell then makes the web view look again.
  WebKitUserScript* watcher = webkit_user_script_new_for_world(
      kPageChangeWatcher, WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
      kShellWorld, nullptr, nullptr);
  webkit_user_content_manager_add_script(impl_->content, watcher);
  webkit_user_script_unref(watcher);
  g_signal_connect(impl_->content, "script-message-received::pageChanged", G_CALLBACK(Callbacks::on_page_changed), this);
  // The handler exists only in kShellWorld, so the page's own scripts have no pageChanged handler
  // to post to.
  webkit_user_content_manager_register_script_message_handler_in_world(impl_->content, "pageChanged", kShellWorld);

  impl_->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", impl_->context,
                                             "user-content-manager", impl_->content, nullptr));
  WebKitSettings* settings = webkit_web_view_get_settings(impl_->view);
  // Developer tools, automatic window opening by script and swipe gestures for back and forward
  // are turned off.
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  g_signal_connect(impl_->view, "decide-policy", G_CALLBACK(Callbacks::on_decide_policy), this);
  g_signal_connect(impl_->view, "load-changed", G_CALLBACK(Callbacks::on_load_changed), this);
  g_signal_connect(impl_->view, "load-failed", G_CALLBACK(Callbacks::on_load_failed), this);
  g_signal_connect(impl_->view, "web-process-terminated", G_CALLBACK(Callbacks::on_web_process_terminated), this);
  g_signal_connect(impl_->view, "create", G_CALLBACK(Callbacks::on_create), this);

  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(win), options_.window.title.c_str());
  gtk_window_set_default_size(GTK_WINDOW(win), options_.window.width, options_.window.height);
  // The minimum size is set on the view, which keeps the window from shrinking below it.
  gtk_widget_set_size_request(GTK_WIDGET(impl_->view), options_.window.min_width, options_.window.min_height);
  // The icon is read as 8-bit RGBA with a row stride of width times 4; a 32 by 32 icon needs 4096
  // bytes. An icon of width 0 is skipped.
  if (const auto& icon = options_.window.icon; icon && icon->width > 0) {
    GBytes* px = g_bytes_new(icon->pixels.data(), icon->pixels.size());
    GdkPixbuf* pb = gdk_pixbuf_new_from_bytes(px, GDK_COLORSPACE_RGB, TRUE, 8, icon->width, icon->height,
                                              icon->width * 4);
    g_bytes_unref(px);
    gtk_window_set_icon(GTK_WINDOW(win), pb);
    g_object_unref(pb);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(impl_->view));
  // Files dropped on the window are not handed to the page.
  gtk_drag_dest_unset(GTK_WIDGET(impl_->view));
  // The wrapper must exist before the signals are connected, as its pointer is their user data.
  impl_->window = std::make_unique<GtkWindow_>(win, &window_alive_);
  g_signal_connect(win, "delete-event", G_CALLBACK(Callbacks::on_delete), impl_->window.get());
  g_signal_connect(win, "destroy", G_CALLBACK(Callbacks::on_destroy), impl_->window.get());

  webkit_web_view_load_uri(impl_->view, start_uri().c_str());
  gtk_widget_show_all(win);
  gtk_window_present(GTK_WINDOW(win));
}

int GtkShell::run(std::function<void()> on_ready) {
  // Window creation comes first; on_ready is stored before the idle source that calls it is added.
  create_main_window();
  impl_->on_ready = std::move(on_ready);
  // At G_PRIORITY_HIGH_IDLE the ready callback fires on the first idle pass of gtk_main, after the
  // window has been shown.
  g_idle_add_full(G_PRIORITY_HIGH_IDLE, Callbacks::on_ready_idle, this, nullptr);
  // A polite end from the session or a terminal leaves through the same exit path as Quit.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) g_unix_signal_add(sig, Callbacks::on_signal, this);
  // Blocks until exit calls gtk_main_quit; the code exit stored is then returned.
  gtk_main();
  return exit_code_;
}

void GtkShell::become_ready() {
  // The owner's callback runs before the bridge is marked ready.
  if (impl_->on_ready) impl_->on_ready();
  bridge_.ready();
}

void GtkShell::listeners_for_reload() { bridge_.reset_listeners(); }

// A pointer motion to where the pointer already is: the web view hit-tests
// again, and its tooltip follows the element under the pointer now (gone
// when that element has no hint). Not while a button is held: a drag (a
// brush stroke) gets its own motion.
void GtkShell::recheck_pointer_target() {
  // Nothing is sent before the view exists, while it is unmapped, or when the display has no
  // pointer.
  if (!impl_->view) return;
  GtkWidget* view = GTK_WIDGET(impl_->view);
  GdkWindow* win = gtk_widget_get_window(view);
  if (!win || !gtk_widget_get_mapped(view)) return;
  GdkSeat* seat = gdk_display_get_default_seat(gtk_widget_get_display(view));
  GdkDevice* pointer = seat ? gdk_seat_get_pointer(seat) : nullptr;
  if (!pointer) return;
  gint x = -1;
  gint y = -1;
  GdkModifierType mask{};
  gdk_window_get_device_position(win, pointer, &x, &y, &mask);
  // A pointer outside the view's window is skipped: with a window 800 pixels wide, x = 800 already
  // lies outside.
  if (x < 0 || y < 0 || x >= gdk_window_get_width(win) || y >= gdk_window_get_height(win)) return;
  if (mask & (GDK_BUTTON1_MASK | GDK_BUTTON2_MASK | GDK_BUTTON3_MASK)) return;
  gint root_x = 0;
  gint root_y = 0;
  gdk_window_get_root_coords(win, x, y, &root_x, &root_y);
  GdkEvent* ev = gdk_event_new(GDK_MOTION_NOTIFY);
  // The event holds its own reference to the window, which gdk_event_free drops.
  ev->motion.window = GDK_WINDOW(g_object_ref(win));
  ev->motion.send_event = TRUE;
  ev->motion.time = GDK_CURRENT_TIME;
  ev->motion.x = x;
  ev->motion.y = y;
  ev->motion.x_root = root_x;
  ev->motion.y_root = root_y;
  // The real modifier state is copied, so the web view sees the same keys held as the user does.
  ev->motion.state = mask;
  gdk_event_set_device(ev, pointer);
  // The event goes straight to the widget rather than through GDK's event queue.
  gtk_widget_event(view, ev);
  gdk_event_free(ev);
}

Window* GtkShell::main_window() {
  // Null before create_main_window and after the widget is destroyed.
  if (!impl_->window || !impl_->window->w_) return nullptr;
  return impl_->window.get();
}

void GtkShell::deliver_event(const std::string& name, const nlohmann::ordered_json& payload) {
  if (!impl_->view) return;
  std::string script = bridge_.event_script(name, payload);
  // An empty script from the bridge is not evaluated.
  if (script.empty()) return;
  // Scripts run in the order they are sent, which keeps events in order.
  webkit_web_view_evaluate_javascript(impl_->view, script.c_str(), static_cast<gssize>(script.size()), nullptr,
                                      nullptr, nullptr, nullptr, nullptr);
}

void GtkShell::post(std::function<void()> fn) {
  // A drain is scheduled only when push returns true, so several posts can share one drain.
  if (queue_.push(std::move(fn))) g_idle_add_full(G_PRIORITY_DEFAULT, Callbacks::on_drain, this, nullptr);
}

void GtkShell::drain_queue() {
  // The functions run on the GTK thread in the order take returns them.
  for (auto& fn : queue_.take()) guarded(fn);
}

std::expected<void, std::string> GtkShell::create_tray(TraySpec spec) {
  std::string id = spec.id;
  // The icon image goes into runtime_dir when set, else into app_data_dir; with neither, no tray
  // is made.
  fs::path icon_dir = options_.runtime_dir ? *options_.runtime_dir
                                           : (options_.app_data_dir ? *options_.app_data_dir : fs::path());
  if (icon_dir.empty()) return std::unexpected("no folder for the tray icon image");
  auto tray = IndicatorTray::create(std::move(spec), icon_dir);
  if (!tray) return std::unexpected(tray.error());
  // The id is copied before spec is moved; a tray with an id already in use replaces the old one.
  trays_[id] = std::move(*tray);
  return {};
}

void GtkShell::set_tray_tooltip(const std::string& id, const std::string& text) {
  if (auto it = trays_.find(id); it != trays_.end()) it->second->set_tooltip(text);
}

// An unknown id is ignored.
void GtkShell::remove_tray(const std::string& id) { trays_.erase(id); }

// Only stores the code and quits the loop; run returns it once gtk_main has unwound.
void GtkShell::exit(int code) {
  exit_code_ = code;
  gtk_main_quit();
}

void show_error_dialog(const std::string& caption, const std::string& text) {
  // Works without a shell and does nothing when GTK cannot start.
  if (!gtk_init_check(nullptr, nullptr)) return;
  GtkWidget* dlg = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                          text.c_str());
  gtk_window_set_title(GTK_WINDOW(dlg), caption.c_str());
  gtk_window_set_keep_above(GTK_WINDOW(dlg), TRUE);
  gtk_window_set_position(GTK_WINDOW(dlg), GTK_WIN_POS_CENTER);
  gtk_window_present(GTK_WINDOW(dlg));
  // gtk_dialog_run blocks in a nested loop until the button is pressed or the dialog is closed;
  // pending events are then processed so the destroyed dialog leaves the screen.
  gtk_dialog_run(GTK_DIALOG(dlg));
  gtk_widget_destroy(dlg);
  while (gtk_events_pending()) gtk_main_iteration();
}

}  // namespace platform::gtk
