#include "platform/linux/tray.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "core/panic.hpp"

namespace platform::gtk {
namespace fs = std::filesystem;

namespace {

// The process keeps one reference to the session bus for good. The indicator
// shares this connection; were its last reference dropped, a connection made
// again later would race the indicator's own start, and messages still queued
// on the old one (the icon leaving at quit) would be lost with it.
GDBusConnection* session_bus(std::string& error) {
  static std::mutex mu;
  static GDBusConnection* bus = nullptr;
  std::lock_guard lock(mu);
  if (!bus) {
    GError* err = nullptr;
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (!bus) {
      error = err ? err->message : "unknown error";
      if (err) g_error_free(err);
    }
  }
  return bus;
}

}  // namespace

std::expected<void, std::string> status_notifier_host_available() {
  // Without a bus address GLib would try to autolaunch a bus through X11;
  // a tray is not worth a stray daemon.
  const char* addr = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  if ((!addr || !*addr) && !(runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec)))
    return std::unexpected("no session bus");
  std::string why;
  GDBusConnection* bus = session_bus(why);
  if (!bus) return std::unexpected("cannot connect to the session bus: " + why);
  GError* err = nullptr;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                            G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, &err);
  if (!r) {
    std::string reason = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return std::unexpected("cannot query the session bus: " + reason);
  }
  gboolean has = FALSE;
  g_variant_get(r, "(b)", &has);
  g_variant_unref(r);
  if (!has) return std::unexpected("no StatusNotifier host is running on the session bus");
  return {};
}

namespace {

struct ItemData {
  IndicatorTray* tray;
  std::string id;
  std::function<void(const std::string&)>* on_menu;
};

void on_item_activate(GtkMenuItem*, gpointer data) {
  auto* d = static_cast<ItemData*>(data);
  try {
    if (*d->on_menu) (*d->on_menu)(d->id);
  } catch (...) {
    core::panic("tray menu callback threw: " + core::current_exception_text());
  }
}

void free_item_data(gpointer data, GClosure*) { delete static_cast<ItemData*>(data); }

}  // namespace

// The icon's clicks, shared with the bus filter (on GDBus's thread) and the
// calls it posts to the window thread; `alive` is cleared when the tray goes.
struct IconClicks {
  std::string path;  // the item's object path
  std::function<void(const TrayIconEvent&)> on_icon;
  std::atomic<bool> alive{true};
};

namespace {

constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";

// Where ayatana-appindicator exports an item: the id with every character
// other than a letter, a digit or "_" turned into "_".
std::string item_path(const std::string& id) {
  std::string clean = id;
  for (char& c : clean)
    if (!g_ascii_isalnum(c) && c != '_') c = '_';
  return "/org/ayatana/NotificationItem/" + clean;
}

struct PostedClick {
  std::shared_ptr<IconClicks> clicks;
  TrayIconEvent event;
};

gboolean deliver_click(gpointer data) {
  std::unique_ptr<PostedClick> posted(static_cast<PostedClick*>(data));
  if (!posted->clicks->alive || !posted->clicks->on_icon) return G_SOURCE_REMOVE;
  try {
    posted->clicks->on_icon(posted->event);
  } catch (...) {
    core::panic("tray icon callback threw: " + core::current_exception_text());
  }
  return G_SOURCE_REMOVE;
}

// ayatana-appindicator exports no Activate method, and hosts send it for a
// left click; the filter answers it itself. SecondaryActivate (the middle
// button) is also seen here and still reaches ayatana, which answers it.
GDBusMessage* click_filter(GDBusConnection* bus, GDBusMessage* message, gboolean incoming, gpointer data) {
  auto* clicks = static_cast<std::shared_ptr<IconClicks>*>(data);
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), kItemInterface) != 0 ||
      g_strcmp0(g_dbus_message_get_path(message), (*clicks)->path.c_str()) != 0)
    return message;
  const char* member = g_dbus_message_get_member(message);
  const bool primary = g_strcmp0(member, "Activate") == 0;
  if (!primary && g_strcmp0(member, "SecondaryActivate") != 0 && g_strcmp0(member, "XAyatanaSecondaryActivate") != 0)
    return message;
  g_main_context_invoke(
      nullptr, deliver_click,
      new PostedClick{*clicks, TrayIconEvent{.kind = TrayIconEvent::Kind::Click,
                                             .button = primary ? MouseButton::Left : MouseButton::Middle,
                                             .state = ButtonState::Up}});
  if (!primary) return message;
  GDBusMessage* reply = g_dbus_message_new_method_reply(message);
  g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(reply);
  g_object_unref(message);
  return nullptr;
}

void free_clicks(gpointer data) { delete static_cast<std::shared_ptr<IconClicks>*>(data); }

}  // namespace

std::expected<std::unique_ptr<IndicatorTray>, std::string> IndicatorTray::create(TraySpec spec,
                                                                                 const fs::path& icon_dir) {
  if (auto ok = status_notifier_host_available(); !ok) return std::unexpected(ok.error());
  if (spec.icon.width <= 0 || spec.icon.height <= 0 ||
      spec.icon.pixels.size() != static_cast<std::size_t>(spec.icon.width) * spec.icon.height * 4)
    return std::unexpected("the tray icon image is empty");

  std::error_code ec;
  fs::create_directories(icon_dir, ec);
  if (ec) return std::unexpected(fmt::format("cannot create {}: {}", icon_dir.string(), ec.message()));
  std::string icon_name = "tray-icon";
  fs::path icon_path = icon_dir / (icon_name + ".png");
  GdkPixbuf* pb = gdk_pixbuf_new_from_data(spec.icon.pixels.data(), GDK_COLORSPACE_RGB, TRUE, 8, spec.icon.width,
                                           spec.icon.height, spec.icon.width * 4, nullptr, nullptr);
  GError* err = nullptr;
  gboolean saved = gdk_pixbuf_save(pb, icon_path.c_str(), "png", &err, nullptr);
  g_object_unref(pb);
  if (!saved) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return std::unexpected(fmt::format("cannot write the tray icon {}: {}", icon_path.string(), why));
  }

  auto tray = std::unique_ptr<IndicatorTray>(new IndicatorTray(std::move(spec)));
  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : tray->spec_.menu) {
    GtkWidget* mi = gtk_menu_item_new_with_label(item.text.c_str());
    gtk_widget_set_sensitive(mi, item.enabled);
    g_signal_connect_data(mi, "activate", G_CALLBACK(on_item_activate),
                          new ItemData{tray.get(), item.id, &tray->spec_.on_menu}, free_item_data, GConnectFlags{});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), mi);
  }
  gtk_widget_show_all(menu);
  g_object_ref_sink(menu);

  AppIndicator* ind = app_indicator_new_with_path(tray->spec_.id.c_str(), icon_name.c_str(),
                                                  APP_INDICATOR_CATEGORY_APPLICATION_STATUS, icon_dir.c_str());
  app_indicator_set_menu(ind, GTK_MENU(menu));
  app_indicator_set_status(ind, APP_INDICATOR_STATUS_ACTIVE);
  tray->indicator_ = ind;
  tray->menu_ = menu;

  tray->clicks_ = std::make_shared<IconClicks>();
  tray->clicks_->path = item_path(tray->spec_.id);
  tray->clicks_->on_icon = tray->spec_.on_icon;
  std::string why;
  if (GDBusConnection* bus = session_bus(why))
    tray->filter_id_ = g_dbus_connection_add_filter(bus, click_filter, new std::shared_ptr<IconClicks>(tray->clicks_),
                                                    free_clicks);
  return tray;
}

IndicatorTray::~IndicatorTray() {
  if (clicks_) clicks_->alive = false;
  std::string why;
  if (filter_id_)
    if (GDBusConnection* bus = session_bus(why)) g_dbus_connection_remove_filter(bus, filter_id_);
  if (indicator_) {
    auto* ind = static_cast<AppIndicator*>(indicator_);
    app_indicator_set_status(ind, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(ind);
    // The process may end right after a quit: make sure the host has heard
    // that the icon left, so no dead icon stays behind.
    std::string why;
    if (GDBusConnection* bus = session_bus(why)) g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  if (menu_) {
    gtk_widget_destroy(static_cast<GtkWidget*>(menu_));
    g_object_unref(menu_);
  }
}

void IndicatorTray::set_tooltip(const std::string& text) {
  if (indicator_) app_indicator_set_title(static_cast<AppIndicator*>(indicator_), text.c_str());
}

}  // namespace platform::gtk
