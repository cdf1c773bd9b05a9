// The Secret Service client against a real GNOME Keyring on a private D-Bus
// session, checked with an independent client (secret-tool).
//
// The outer test starts `dbus-run-session`, unlocks a fresh keyring in a
// scratch home and runs this program again with the inner test selected; the
// inner test is skipped when run on its own.
#include <gtest/gtest.h>
#include <unistd.h>

#include <gio/gio.h>

#include <cstdlib>

#include "account/credential_store.hpp"
#include "account/session.hpp"
#include "core/logger.hpp"
#include "core/process.hpp"
#include "core/scratch_dir.hpp"
#include "platform/linux/secret_store_linux.hpp"

using namespace std::chrono_literals;

namespace {

// Set only in the environment of the program run inside the private session. The inner tests skip
// without it, and the unreachable-service test skips with it.
constexpr const char* kInnerVar = "QUARVELIN_KEYRING_SESSION";
// A CredentialAddress of this service and a user maps to the attributes service and user, as the
// secret-tool lookups show.
constexpr const char* kService = "com.ovk.quarvelin-launcher";
// The login keyring's password, piped to gnome-keyring-daemon --unlock at start and used again to
// unlock after the lock test.
constexpr const char* kPassword = "pw";

// Asks the shell's command -v. The name goes in as $0, so it is never parsed as shell text, and a
// run that fails to start or exits nonzero counts as absent.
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

// Exit code and standard output of one secret-tool run; code stays -1 when the process could not
// be run or reported no exit code.
struct Tool {
  int code = -1;
  std::string out;
};

// Without input, runs secret-tool directly. With input, pipes it through printf %s, so no newline
// is added and the stored secret equals the input byte for byte.
Tool secret_tool(std::vector<std::string> args, std::string input = "") {
  core::ProcessSpec spec;
  if (input.empty()) {
    spec.program = "secret-tool";
    spec.args = std::move(args);
  } else {
    // secret-tool reads the secret to store from its standard input.
    spec.program = "sh";
    // $0 carries the input and "$@" carries the secret-tool arguments, so the shell parses neither
    // as code.
    spec.args = {"-c", "printf %s \"$0\" | secret-tool \"$@\"", input};
    spec.args.insert(spec.args.end(), args.begin(), args.end());
  }
  auto r = core::run_to_completion(std::move(spec), 30s);
  if (!r) return {};
  return {r->status.code.value_or(-1), r->stdout_text};
}

// Locks or unlocks the default collection straight over D-Bus, as another
// program on the desktop (or the screen locker) would. Unlocking goes
// through gnome-keyring's own password interface, since no prompt can be
// shown here.
class Keyring {
 public:
  // Connects to the session bus and asks the Secret Service for the object path behind its
  // 'default' alias. A failed call is recorded as a test failure and leaves collection_ empty,
  // which the caller checks.
  Keyring() {
    GError* error = nullptr;
    bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus_) fail(error);
    GVariant* alias = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
                           g_variant_new("(s)", "default"));
    if (alias) {
      const gchar* path = nullptr;
      g_variant_get(alias, "(&o)", &path);
      collection_ = path;
      g_variant_unref(alias);
    }
  }
  ~Keyring() {
    if (bus_) g_object_unref(bus_);
  }

  const std::string& collection() const { return collection_; }

  // Locks only the default collection through the service's Lock method. The reply is discarded;
  // locked() is how the outcome is checked.
  void lock() {
    const gchar* paths[] = {collection_.c_str(), nullptr};
    drop(call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "Lock",
              g_variant_new("(^ao)", paths)));
  }

  // Opens a 'plain' session, which carries secrets unencrypted, then sends the password under that
  // session's path to gnome-keyring's UnlockWithMasterPassword for the default collection.
  void unlock(std::string_view password) {
    GVariant* opened = call("/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "OpenSession",
                            g_variant_new("(sv)", "plain", g_variant_new_string("")));
    if (!opened) return;
    GVariant* output = nullptr;
    const gchar* session = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    // The secret is a (session, parameters, value, content type) tuple; the plain algorithm takes
    // no parameters, so that byte array is empty.
    GVariant* secret = g_variant_new(
        "(o@ay@ays)", session, g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1),
        g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1), "text/plain");
    drop(call("/org/freedesktop/secrets", "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
              "UnlockWithMasterPassword", g_variant_new("(o@(oayays))", collection_.c_str(), secret)));
    // session points into opened, so both are released only after the unlock call has used it.
    g_variant_unref(output);
    g_variant_unref(opened);
  }

  // Reads the collection's Locked property; a failed call is recorded as a failure and returns
  // false.
  bool locked() {
    GVariant* value = call(collection_.c_str(), "org.freedesktop.DBus.Properties", "Get",
                           g_variant_new("(ss)", "org.freedesktop.Secret.Collection", "Locked"));
    if (!value) return false;
    GVariant* inner = nullptr;
    g_variant_get(value, "(v)", &inner);
    bool locked = g_variant_get_boolean(inner);
    g_variant_unref(inner);
    g_variant_unref(value);
    return locked;
  }

 private:
  // Synchronous call to org.freedesktop.secrets with a 10 s timeout. GDBus consumes a floating
  // args variant. Returns the caller-owned reply, or nullptr after recording the error.
  GVariant* call(const char* path, const char* interface, const char* method, GVariant* args) {
    if (!bus_) return nullptr;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus_, "org.freedesktop.secrets", path, interface, method, args,
                                                  nullptr, G_DBUS_CALL_FLAGS_NONE, 10'000, nullptr, &error);
    if (!reply) fail(error);
    return reply;
  }
  static void drop(GVariant* v) {
    if (v) g_variant_unref(v);
  }
  // Records a non-fatal failure, so the calling test goes on, and frees the error.
  static void fail(GError* error) {
    ADD_FAILURE() << (error ? error->message : "D-Bus call failed");
    if (error) g_error_free(error);
  }

  GDBusConnection* bus_ = nullptr;
  std::string collection_;
};

// Runs the inner tests `filter` names in a private session with a new login
// keyring, created and unlocked with kPassword.
void run_in_private_keyring(const std::string& filter) {
  // GTEST_SKIP leaves this helper and marks the calling test as skipped.
  for (const char* tool : {"dbus-run-session", "gnome-keyring-daemon", "secret-tool"}) {
    if (!on_path(tool)) GTEST_SKIP() << tool << " is not installed (scripts/setup installs it)";
  }
  // A scratch HOME with its own XDG directories keeps the new keyring apart from the user's real
  // one.
  ScratchDir home;
  std::filesystem::create_directories(home.path() / "run");
  // XDG_RUNTIME_DIR must be accessible by its owner alone.
  std::filesystem::permissions(home.path() / "run", std::filesystem::perms::owner_all);

  core::ProcessSpec spec;
  spec.program = "dbus-run-session";
  // Inside the new bus session, the password is piped to gnome-keyring-daemon --unlock. Only if
  // that succeeds does the shell exec this binary with the filter. $0 is the binary, $1 the
  // password and $2 the filter.
  spec.args = {"--", "sh", "-c",
               "printf %s \"$1\" | gnome-keyring-daemon --unlock --components=secrets >/dev/null && exec \"$0\" "
               "--gtest_filter=\"$2\"",
               "/proc/self/exe", kPassword, filter};
  // Left as is, /proc/self/exe would resolve to the shell in the child. Index 4 is therefore
  // replaced with this binary's path, read through readlink, which writes no terminator; hence the
  // explicit length.
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  spec.args[4] = std::string(exe, static_cast<std::size_t>(n));
  // kInnerVar lets the inner test run, and HOME and the XDG paths point into the scratch home.
  spec.env_set = {{kInnerVar, "1"},
                  {"HOME", home.path().string()},
                  {"XDG_DATA_HOME", (home.path() / "data").string()},
                  {"XDG_CONFIG_HOME", (home.path() / "config").string()},
                  {"XDG_CACHE_HOME", (home.path() / "cache").string()},
                  {"XDG_RUNTIME_DIR", (home.path() / "run").string()}};
  // No display: nothing may try to show an unlock prompt.
  spec.env_remove = {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"};
  // 120 s covers starting the bus and daemon and the whole inner run.
  auto run = core::run_to_completion(std::move(spec), 120s);
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->status.success()) << run->status.describe() << "\n" << run->stdout_text << run->stderr_text;
  // Success alone would also hold if the filter matched nothing or the inner test skipped; gtest's
  // summary must show exactly one test passed.
  EXPECT_NE(run->stdout_text.find("[  PASSED  ] 1 test"), std::string::npos) << run->stdout_text;
}

}  // namespace

TEST(SecretService, EntriesInAPrivateGnomeKeyring) {
  run_in_private_keyring("SecretServiceInner.ReadWriteRemoveSeenByAnotherClient");
}

TEST(SecretService, ALockedKeyringIsAFailureNotAMissingEntry) {
  run_in_private_keyring("SecretServiceInner.LockedKeyring");
}

// Starts from an empty keyring, where a read gives no entry and remove reports false. It then
// checks that a write replaces the old value, that secret-tool sees exactly the stored text, that
// an entry secret-tool wrote reads back, and that remove gives true once and then false.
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
  // Counts 'secret = ' lines in the search output, one per matching item; the second write of a
  // must have replaced the first.
  for (std::size_t at = 0; (at = all.out.find("secret = ", at)) != std::string::npos; ++at) ++items;
  EXPECT_EQ(items, 1u) << all.out;

  // An entry another client wrote under the same pair reads back.
  ASSERT_EQ(secret_tool({"store", "--label=outside", "service", kService, "user", "prov-c"}, "from outside").code, 0);
  EXPECT_EQ(read_text(store, {kService, "prov-c"}), "from outside");

  EXPECT_EQ(store.remove(a), true);
  EXPECT_EQ(store.remove(a), false);
  EXPECT_EQ(read_text(store, a), "<none>");
  // secret-tool lookup exits nonzero when nothing matches.
  EXPECT_NE(secret_tool({"lookup", "service", kService, "user", "prov-a"}).code, 0);
  EXPECT_EQ(read_text(store, b), "other");

  // Through the token operations: the compact record is the secret.
  account::CredentialContext context{&store, kService, std::nullopt};
  account::StoredTokens tokens{"acc", "ref", std::nullopt, 1800000000, "Ada"};
  ASSERT_TRUE(account::store_tokens(context, "corp", tokens));
  // The record keeps this field order and writes the absent id_token as null.
  EXPECT_EQ(secret_tool({"lookup", "service", kService, "user", "corp"}).out,
            R"({"access_token":"acc","refresh_token":"ref","id_token":null,"expires_at":1800000000,"display_name":"Ada"})");
  // After clearing, load_stored_tokens reports no tokens rather than an error.
  ASSERT_TRUE(account::clear_stored_tokens(context, "corp"));
  EXPECT_EQ(account::load_stored_tokens(context, "corp").value(), std::nullopt);
}

// Points the session bus address at a path with no bus, and restores the old value before any
// assertion, so a failed check cannot leave the change for later tests. Both read and remove must
// fail rather than report no entry.
TEST(SecretService, UnreachableServiceIsAFailureNotAMissingEntry) {
  if (std::getenv(kInnerVar)) GTEST_SKIP();
  ScratchDir dir;
  const char* old = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  // The value is copied because a pointer from getenv may not survive a later setenv.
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

// Stores tokens while unlocked, then locks the default collection from outside the store.
// Afterwards the entry must survive the lock, and after an unlock a sign-out removes it.
TEST(SecretServiceInner, LockedKeyring) {
  if (!std::getenv(kInnerVar)) GTEST_SKIP() << "runs inside the session SecretService.* starts";
  platform::gtk::SecretServiceStore store(30s);
  account::CredentialContext credentials{&store, kService, std::nullopt};
  const account::StoredTokens tokens{"acc", "ref", std::nullopt, std::nullopt, "Ada"};
  ASSERT_TRUE(account::store_tokens(credentials, "corp", tokens));

  Keyring keyring;
  // An empty path means the default alias could not be read.
  ASSERT_FALSE(keyring.collection().empty());
  keyring.lock();
  ASSERT_TRUE(keyring.locked());

  // Nothing answers the unlock prompt here: every operation must fail, not
  // report an empty keyring.
  auto read = store.read({kService, "corp"});
  // read->value_or is evaluated only for the failure message, which is built only when read holds
  // a value.
  ASSERT_FALSE(read) << read->value_or("<none>");
  EXPECT_FALSE(store.remove({kService, "corp"}));
  EXPECT_FALSE(store.write({kService, "corp"}, "other"));

  account::SessionState session;
  session.set_session("corp", tokens);
  std::vector<std::string> stops;
  // The callback records each reason it receives; the later sign-out shows a null callback is
  // accepted as well.
  auto signed_out = account::sign_out("corp", session, credentials, [&](std::string why) { stops.push_back(why); });
  ASSERT_FALSE(signed_out);
  EXPECT_TRUE(signed_out.error().starts_with("failed to clear OS credential store entry: ")) << signed_out.error();
  EXPECT_EQ(stops, std::vector<std::string>{"signout"});
  // The in-memory session is gone even though the keyring entry could not be removed.
  EXPECT_EQ(session.current_session(), std::nullopt);

  shell::AppConfig config;
  config.auth.active_provider = "corp";
  // A provider entry with only the id 'corp' set matches active_provider.
  config.auth.providers = {shell::AuthProvider{}};
  config.auth.providers[0].id = "corp";
  core::HttpClient client;
  core::logger_testing::reset(-1);
  // restore_session succeeds with no session when the credential read fails, and logs the reason.
  auto restored = account::restore_session({config, client, session, credentials});
  ASSERT_TRUE(restored);
  EXPECT_EQ(*restored, std::nullopt);
  bool warned = false;
  for (const auto& line : core::log_tail_snapshot()) {
    warned |= line.find("could not restore session, falling back to sign-in: failed to read OS credential store: ") !=
              std::string::npos;
  }
  EXPECT_TRUE(warned);

  // Unlocked again, the entry is still there (a failed read deletes
  // nothing), and now a sign-out clears it for good.
  keyring.unlock(kPassword);
  ASSERT_FALSE(keyring.locked());
  auto loaded = account::load_stored_tokens(credentials, "corp");
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->access_token, "acc");
  ASSERT_TRUE(account::sign_out("corp", session, credentials, nullptr));
  EXPECT_EQ(account::load_stored_tokens(credentials, "corp").value(), std::nullopt);
  // With the entry gone, restore again gives no session, now with nothing stored to read.
  auto after = account::restore_session({config, client, session, credentials});
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, std::nullopt);
}
