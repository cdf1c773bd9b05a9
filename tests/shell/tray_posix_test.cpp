// The tray icon as a desktop sees it: a stand-in StatusNotifier host on a
// private session bus watches the test host register its icon, reads the
// menu, and the test clicks its items the way a panel does.
#include <gtest/gtest.h>

#include <sstream>

#include <nlohmann/json.hpp>

#include "shell/desktop_fixture.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using shelltest::Child;

namespace {

const std::string kWatcher = TESTDATA_DIR "/../shell/sni_watcher.py";

// The lines of the watcher's output that are JSON objects with this event.
std::vector<json> watcher_events(const Child& watcher, const std::string& event) {
  std::vector<json> out;
  std::istringstream in(watcher.output());
  for (std::string line; std::getline(in, line);) {
    json j = json::parse(line, nullptr, false);
    if (j.is_object() && j.value("event", "") == event) out.push_back(std::move(j));
  }
  return out;
}

struct Tray : shelltest::Desktop {
  std::optional<Child> bus;
  std::map<std::string, std::string> bus_env{{"PATH", "/usr/bin:/bin"}};

  void SetUp() override {
    Desktop::SetUp();
    bus.emplace("/usr/bin/dbus-daemon", std::vector<std::string>{"--session", "--nofork", "--print-address=1"},
                bus_env, user.out("dbus"));
    ASSERT_TRUE(bus->wait_for_output("\n", std::chrono::seconds(30))) << bus->output();
    std::string address = bus->output().substr(0, bus->output().find('\n'));
    ASSERT_TRUE(address.starts_with("unix:")) << address;
    bus_env["DBUS_SESSION_BUS_ADDRESS"] = address;
    user.env["DBUS_SESSION_BUS_ADDRESS"] = address;
    // Nothing on this bus may start the desktop's services.
    user.env["GIO_USE_VFS"] = "local";
    user.env["GSETTINGS_BACKEND"] = "memory";
  }

  std::string gdbus(std::vector<std::string> args, bool expect_reply = true) {
    args.insert(args.begin(), {"call", "--session"});
    fs::path out = user.out("gdbus");
    fs::remove(out);
    Child call("/usr/bin/gdbus", args, bus_env, out);
    auto code = call.wait_exit(std::chrono::seconds(30));
    if (expect_reply) {
      EXPECT_EQ(code, 0) << call.output();
    }
    return call.output();
  }

  // Clicks a menu item as a panel does: a dbusmenu "clicked" event. A click
  // that quits may end the process before its reply.
  void click(const json& item, int id, bool expect_reply = true) {
    gdbus({"--dest", item["name"].get<std::string>(), "--object-path", item["props"]["Menu"].get<std::string>(),
           "--method", "com.canonical.dbusmenu.Event", std::to_string(id), "clicked", "<int32 0>", "0"},
          expect_reply);
  }

  // A click on the icon itself, as a host sends it: "Activate" for the left
  // button, "SecondaryActivate" for the middle one.
  std::string activate(const json& item, const std::string& method) {
    return gdbus({"--dest", item["name"].get<std::string>(), "--object-path", item["path"].get<std::string>(),
                  "--method", "org.kde.StatusNotifierItem." + method, "10", "10"});
  }

  // Whether the launcher's window is mapped on the test's display.
  bool window_visible() {
    Child find("/usr/bin/xdotool", {"search", "--onlyvisible", "--name", "^Quarvelin Launcher$"}, display_env(),
               user.out("xdotool"));
    return find.wait_exit(std::chrono::seconds(30)) == 0;
  }

  // The tray watcher, then the host on `page`, until the host's item is
  // registered with the watcher.
  std::optional<Child> watcher, host;
  json item;
  void start_host(const std::string& page) {
    watcher.emplace("/usr/bin/python3", std::vector<std::string>{kWatcher}, bus_env, user.out("watcher"));
    ASSERT_TRUE(watcher->wait_for_output("\"ready\"")) << watcher->output();
    host.emplace(SHELL_HOST_PATH, std::vector<std::string>{"--page", page}, user.env, user.out("host"));
    ASSERT_TRUE(watcher->wait_for_output("\"registered\"")) << watcher->output() << host->output();
    item = watcher_events(*watcher, "registered").at(0);
  }

  // The item's title, which hosts show as its tooltip, as gdbus prints it.
  std::string title(const json& item) {
    return gdbus({"--dest", item["name"].get<std::string>(), "--object-path", item["path"].get<std::string>(),
                  "--method", "org.freedesktop.DBus.Properties.Get", "org.kde.StatusNotifierItem", "Title"});
  }
};

TEST_F(Tray, RegistersItsMenuAndQuitAsksWhileAGameRuns) {
  ASSERT_NO_FATAL_FAILURE(start_host("/tray-test.html"));
  EXPECT_EQ(item["props"]["Id"], "main-tray");
  EXPECT_EQ(item["props"]["Status"], "Active");
  EXPECT_EQ(item["props"]["Title"], "Quarvelin Launcher") << "the product, not the file name";
  ASSERT_EQ(item["menu"].size(), 2u) << item.dump(2);
  EXPECT_EQ(item["menu"][0]["label"], "Show launcher");
  EXPECT_EQ(item["menu"][1]["label"], "Quit");
  for (const auto& m : item["menu"]) {
    EXPECT_EQ(m["enabled"], true);
    EXPECT_EQ(m["type"], "standard") << "no separators";
  }
  const int quit = item["menu"][1]["id"];

  // The page has set a game running and, from another thread, the tooltip.
  ASSERT_TRUE(host->wait_for_output("page report: {\"ready\"")) << host->output();
  EXPECT_EQ(shelltest::page_report(*host, "{\"ready\"")["ready"],
            (json{{"hasWindow", true}, {"trayAvailable", true}}));
  std::string shown;
  for (int i = 0; i < 100 && shown.find("Quarvelin: in game") == std::string::npos; ++i) {
    if (i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    shown = title(item);
  }
  EXPECT_EQ(shown, "(<'Quarvelin: in game'>,)\n");

  // Quit while the game runs, twice: each time the page is asked, nothing ends.
  click(item, quit);
  ASSERT_TRUE(host->wait_for_output("page report: {\"payload\":null,\"quitRequested\":1}")) << host->output();
  click(item, quit);
  ASSERT_TRUE(host->wait_for_output("page report: {\"payload\":null,\"quitRequested\":2}")) << host->output();
  ASSERT_TRUE(host->wait_for_output("page report: {\"gameOver\":true}")) << host->output();
  EXPECT_EQ(host->output().find("quitting"), std::string::npos);

  // With the game over, Quit quits: the icon leaves the tray, then the process ends with 0.
  click(item, quit, false);
  EXPECT_EQ(host->wait_exit(), 0) << host->output();
  EXPECT_TRUE(watcher->wait_for_output("\"Passive\"", std::chrono::seconds(10))) << watcher->output() << host->output();
  EXPECT_NE(host->output().find("quitting"), std::string::npos);
}

// The left click on the icon (the host's Activate) brings the window out of
// the tray; the middle one (SecondaryActivate) does not.
TEST_F(Tray, LeftClickOnTheIconShowsTheWindow) {
  ASSERT_NO_FATAL_FAILURE(start_host("/tray-click-test.html"));
  ASSERT_TRUE(host->wait_for_output("page report: {\"hidden\":true}")) << host->output();
  ASSERT_FALSE(window_visible());

  activate(item, "SecondaryActivate");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(window_visible()) << "the middle button does not show the window";

  activate(item, "Activate");
  bool shown = false;
  for (int i = 0; i < 100 && !(shown = window_visible()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(shown) << host->output();
}

}  // namespace
