// What the tests of the real program share: a user whose folders all live in
// a temporary folder, a private X server per suite, and the page's reports.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

#include "shell/process_harness.hpp"
#include "shell/temp_dir.hpp"

namespace shelltest {

inline constexpr const char* kAppId = "com.ovk.quarvelin-launcher";

struct User {
  TempDir tmp;
  std::map<std::string, std::string> env;
  std::filesystem::path runtime;

  User() {
    runtime = tmp.path() / "run";
    std::filesystem::create_directories(runtime);
    std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
    env = {{"PATH", "/usr/bin:/bin"},
           {"HOME", (tmp.path() / "home").string()},
           {"XDG_DATA_HOME", (tmp.path() / "data").string()},
           {"XDG_CONFIG_HOME", (tmp.path() / "config").string()},
           {"XDG_STATE_HOME", (tmp.path() / "state").string()},
           {"XDG_CACHE_HOME", (tmp.path() / "cache").string()},
           {"XDG_RUNTIME_DIR", runtime.string()},
           {"LANG", "C.UTF-8"},
           // No session bus: nothing may autolaunch one behind the test's back.
           {"DBUS_SESSION_BUS_ADDRESS", "disabled:"},
           {"NO_AT_BRIDGE", "1"}};
  }
  std::filesystem::path log_file() const { return tmp.path() / "state" / "Quarvelin Launcher" / "launcher.log"; }
  std::filesystem::path data_dir() const { return tmp.path() / "data" / kAppId; }
  std::filesystem::path out(const std::string& name) const { return tmp.path() / (name + ".out"); }
};

inline std::string read(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), {});
}

// The JSON of the first "page report: " line after `from`, or null.
inline nlohmann::json page_report(const Child& p, const std::string& from = "") {
  std::string out = p.output();
  const std::string tag = "page report: " + from;
  auto at = out.find(tag);
  if (at == std::string::npos) return nullptr;
  at += tag.size() - from.size();
  auto end = out.find('\n', at);
  return nlohmann::json::parse(out.substr(at, end - at), nullptr, false);
}

// Tests under one private X server.
class Desktop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static TempDir dir;
    xvfb_ = new Xvfb(dir.path() / "xvfb.log");
  }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override {
    ASSERT_FALSE(xvfb_->display().empty()) << "Xvfb did not start";
    user.env["DISPLAY"] = xvfb_->display();
  }
  std::map<std::string, std::string> display_env() const {
    return {{"PATH", "/usr/bin:/bin"}, {"DISPLAY", xvfb_->display()}};
  }
  static inline Xvfb* xvfb_ = nullptr;
  User user;
};

}  // namespace shelltest
