// The Secret Service client against a real GNOME Keyring on a private D-Bus
// session, checked with an independent client (secret-tool).
//
// The outer test starts `dbus-run-session`, unlocks a fresh keyring in a
// scratch home and runs this program again with the inner test selected; the
// inner test is skipped when run on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "account/credential_store.hpp"
#include "core/process.hpp"
#include "core/scratch_dir.hpp"
#include "platform/linux/secret_store_linux.hpp"

using namespace std::chrono_literals;

namespace {

constexpr const char* kInnerVar = "QUARVELIN_KEYRING_SESSION";
constexpr const char* kService = "com.ovk.quarvelin-launcher";

bool on_path(const std::string& program) {
  core::ProcessSpec spec;
  spec.program = "sh";
  spec.args = {"-c", "command -v \"$0\"", program};
  auto r = core::run_to_completion(std::move(spec), 10s);
  return r && r->status.success();
}

// The secret, "<none>", or the error, so that comparisons show all three.
std::string read_text(platform::CredentialStore& store, const platform::CredentialAddress& address) {
  auto r = store.read(address);
  if (!r) return "<error: " + r.error() + ">";
  return r->value_or("<none>");
}

struct Tool {
  int code = -1;
  std::string out;
};

Tool secret_tool(std::vector<std::string> args, std::string input = "") {
  core::ProcessSpec spec;
  if (input.empty()) {
    spec.program = "secret-tool";
    spec.args = std::move(args);
  } else {
    // secret-tool reads the secret to store from its standard input.
    spec.program = "sh";
    spec.args = {"-c", "printf %s \"$0\" | secret-tool \"$@\"", input};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
  }
  auto r = core::run_to_completion(std::move(spec), 30s);
  if (!r) return {};
  return {r->status.code.value_or(-1), r->stdout_text};
}

}  // namespace

TEST(SecretService, EntriesInAPrivateGnomeKeyring) {
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  ScratchDir home;
  std::filesystem::create_directories(home.path() / "run");
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);

  core::ProcessSpec spec;
  spec.program = "dbus-run-session";
  spec.args = {"--", "sh", "-c",
               // A new login keyring, created and unlocked with this password.
               "printf pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
               "--gtest_filter=SecretServiceInner.*",
               "/proc/self/exe"};
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  spec.args.back() = std::string(exe, static_cast<std::size_t>(n));
  spec.env_set = {{kInnerVar, "1"},
                  {"HOME", home.path().string()},
                  {"XDG_DATA_HOME", (home.path() / "data").string()},
                  {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                  {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                  {"XDG_RUNTIME_DIR", (home.path() / "run").string()}};
  // No display: nothing may try to show an unlock prompt.
  spec.env_remove = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"};
  auto run = core::run_to_completion(std::move(spec), 120s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->status.describe() << "\n" << run->stdout_text << run->stderr_text;
  EXPECT_NE(run->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdout_text;
}

TEST(SecretServiceInner, ReadWriteRemoveSeenByAnotherClient) {
  if (!std::getenv(kInnerVar)) GTEST_SKIP() << "runs inside the session SecretService.* starts";
  platform::gtk::SecretServiceStore store(30s);
  const platform::CredentialAddress a{kService, "prov-a"}, b{kService, "prov-b"};

  EXPECT_EQ(read_text(store, a), "<none>");
  EXPECT_EQ(store.remove(a), false);

  ASSERT_TRUE(store.write(a, "first"));
  ASSERT_TRUE(store.write(b, "other"));
  ASSERT_TRUE(store.write(a, "second"));  // replaces, does not add
  EXPECT_EQ(read_text(store, a), "second");
  Tool lookup = secret_tool({"lookup", "service", kService, "user", "prov-a"});
  EXPECT_EQ(lookup.code, 0);
  EXPECT_EQ(lookup.out, "second");
  Tool all = secret_tool({"search", "--all", "service", kService, "user", "prov-a"});
  std::size_t items = 0;
  for (std::size_t at = 0; (at = all.out.find("secret = ", at)) != std::string::npos; ++at) ++items;
  EXPECT_EQ(items, 1u) << all.out;

  // An entry another client wrote under the same pair reads back.
  ASSERT_EQ(secret_tool({"store", "--label=outside", "service", kService, "user", "prov-c"}, "from outside").code, 0);
  EXPECT_EQ(read_text(store, {kService, "prov-c"}), "from outside");

  EXPECT_EQ(store.remove(a), true);
  EXPECT_EQ(store.remove(a), false);
  EXPECT_EQ(read_text(store, a), "<none>");
  EXPECT_NE(secret_tool({"lookup", "service", kService, "user", "prov-a"}).code, 0);
  EXPECT_EQ(read_text(store, b), "other");

  // Through the token operations: the compact record is the secret.
  account::CredentialContext context{&store, kService, std::nullopt};
  account::StoredTokens tokens{"acc", "ref", std::nullopt, 1800000000, "Ada"};
  ASSERT_TRUE(account::store_tokens(context, "corp", tokens));
  EXPECT_EQ(secret_tool({"lookup", "service", kService, "user", "corp"}).out,
            R"({"access_token":"acc","refresh_token":"ref","id_token":null,"expires_at":1800000000,"display_name":"Ada"})");
  ASSERT_TRUE(account::clear_stored_tokens(context, "corp"));
  EXPECT_EQ(account::load_stored_tokens(context, "corp").value(), std::nullopt);
}

TEST(SecretService, UnreachableServiceIsAFailureNotAMissingEntry) {
  if (std::getenv(kInnerVar)) GTEST_SKIP();
  ScratchDir dir;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  std::string saved = old ? old : "";
  ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (dir.path() / "no-bus").string()).c_str(), 1);
  platform::gtk::SecretServiceStore store(5s);
  auto read = store.read({kService, "corp"});
  auto removed = store.remove({kService, "corp"});
  if (old) ::setenv("DBUS_SESSION_BUS_ADDRESS", saved.c_str(), 1); else ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_FALSE(read);
  EXPECT_FALSE(read.error().empty());
  EXPECT_FALSE(removed);
}
