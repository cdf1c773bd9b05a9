// The program's own services on Windows: where a command reaches the desktop,
// it reaches Windows' facility, not the Linux one.
#include <windows.h>

#include <wincred.h>

#include <fstream>
#include <optional>

#include <gtest/gtest.h>

#include "account/signin_fixture.hpp"
#include "core/base64.hpp"
#include "core/path_text.hpp"
#include "core/wide_text.hpp"
#include "credential_manager_turn_win32.hpp"
#include "fakeworld/backend_account.hpp"
#include "fakeworld/png_writer.hpp"
#include "harness.hpp"
#include "shell/app_context.hpp"
#include "shell/host.hpp"
#include "shell/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using cmdtest::Json;

// Points the user's Downloads known folder elsewhere for one test, through
// the user's shell folder value that the known folder is read from.
class DownloadsRedirect {
 public:
  // Opens the user's shell folder key for reading and writing; if that fails, key_ stays null,
  // ok() is false and the destructor does nothing.
  explicit DownloadsRedirect(const fs::path& to) {
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, &key_) != ERROR_SUCCESS) return;
    wchar_t old[MAX_PATH * 2];
    DWORD size = sizeof(old);
    DWORD type = 0;
    // Keeps the current value, when there is one, at its full stored byte count in wide
    // characters, so the destructor writes back the same data.
    if (::RegQueryValueExW(key_, kDownloads, nullptr, &type, reinterpret_cast<BYTE*>(old), &size) == ERROR_SUCCESS)
      saved_ = std::wstring(old, size / sizeof(wchar_t));
    const std::wstring value = to.native();
    // The written size counts the terminating null along with the path's characters.
    ok_ = ::RegSetValueExW(key_, kDownloads, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                           static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS;
  }
  // Puts back the saved value, or deletes the value when none existed before, then closes the key.
  ~DownloadsRedirect() {
    if (!key_) return;
    if (saved_)
      ::RegSetValueExW(key_, kDownloads, 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(saved_->data()),
                       static_cast<DWORD>(saved_->size() * sizeof(wchar_t)));
    else
      ::RegDeleteValueW(key_, kDownloads);
    ::RegCloseKey(key_);
  }
  bool ok() const { return ok_; }

 private:
  static constexpr wchar_t kKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders";
  static constexpr wchar_t kDownloads[] = L"{374DE290-123F-4565-9164-39C4925E467B}";
  HKEY key_ = nullptr;
  std::optional<std::wstring> saved_;
  bool ok_ = false;
};

// The redirected folder has a non-ASCII name, so the answer must carry its path as UTF-8 and the
// file must land there.
TEST(WindowsServices, SkinExportGoesToTheDownloadsKnownFolder) {
  shelltest::TempDir dir;
  const fs::path downloads = dir.path() / core::utf8_path("Letöltések 下载");
  fs::create_directories(downloads);
  DownloadsRedirect redirect(downloads);
  ASSERT_TRUE(redirect.ok());
  // HOME and the XDG files mean nothing here, even when set.
  ::_wputenv_s(L"HOME", dir.path().c_str());

  cmdtest::TestApp t;
  auto services = cmdtest::quiet_services(std::make_shared<cmdtest::Recorded>());
  // Only the Downloads lookup uses the program's real service; the other services stay quiet.
  services.downloads_dir = commands::default_services().downloads_dir;
  commands::Dispatcher d(commands::build_commands(services));
  // The skin is a 64 by 64 PNG, sent base64-encoded as imageBase64.
  const std::string png = core::base64::encode(fakeworld::make_png(64, 64));
  auto [ok, path] = cmdtest::call(d, t.app, "export_skin_png", R"({"imageBase64": ")" + png + R"("})").value();
  ASSERT_TRUE(ok) << path;
  EXPECT_EQ(path, Json(core::path_utf8(downloads / "quarvelin-skin.png")));
  EXPECT_TRUE(fs::is_regular_file(downloads / "quarvelin-skin.png"));
}

bool credential_exists(const std::string& target) {
  PCREDENTIALW found = nullptr;
  // A successful generic credential read hands back a buffer that must be released with CredFree.
  if (!::CredReadW(core::widen(target).c_str(), CRED_TYPE_GENERIC, 0, &found)) return false;
  ::CredFree(found);
  return true;
}

// The store the shell registers is Credential Manager: signing in leaves an
// entry there under "<identifier>/<provider>" and signing out removes it.
TEST(WindowsServices, SignInKeepsItsTokensInCredentialManager) {
  test_credentials::Turn turn;
  fakeworld::TestWorld world;
  fakeworld::BackendAccount backend;
  backend.install(world);
  backend.add_account(fakeworld::BackendAccount::demo_account());
  fakeworld::OAuthProviderConfig oauth;
  oauth.client_id = "launcher";
  oauth.redirect_uri = "http://127.0.0.1:" + std::to_string(signin_test::free_port()) + "/cb";
  oauth.access_token = "demo-token";
  fakeworld::OAuthProvider provider(world, oauth);

  cmdtest::TestApp t(world.base_url());
  // Points the first configured provider at the local OAuth provider, and registers the store the
  // shell itself builds rather than a memory one.
  auto& p = t.app.state.try_get<shell::AppConfig>()->auth.providers.at(0);
  p.authorize_url = provider.authorize_url();
  p.token_url = provider.token_url();
  p.client_id = "launcher";
  p.redirect_uri = *oauth.redirect_uri;
  t.app.state.manage<platform::CredentialStore>(shell::host::make_credential_store());

  auto services = cmdtest::quiet_services(std::make_shared<cmdtest::Recorded>());
  services.opener = std::make_shared<signin_test::Browser>();
  commands::Dispatcher d(commands::build_commands(services));
  auto call = [&](const std::string& name, std::string_view args) { return cmdtest::call(d, t.app, name, args).value(); };

  const std::string target = std::string(shell::kIdentifier) + "/ovk";
  ASSERT_TRUE(call("begin_sign_in", R"({"providerId": "ovk"})").first);
  EXPECT_TRUE(credential_exists(target));
  // Clearing the in-memory session leaves the stored entry, so restore_session must read the token
  // back from Credential Manager.
  t.app.state.try_get<account::SessionState>()->clear_session();
  auto [restored, view] = call("restore_session", "{}");
  ASSERT_TRUE(restored) << view;
  EXPECT_EQ(view["token"], "demo-token");

  EXPECT_EQ(call("sign_out", R"({"providerId": "ovk"})"), std::make_pair(true, Json(nullptr)));
  EXPECT_FALSE(credential_exists(target));
}

// The shell's "open" verb runs programs and opens files and shares: the
// program's opener hands it nothing but browser addresses.
TEST(WindowsServices, OpenerHandsTheShellOnlyBrowserAddresses) {
  auto opener = commands::default_services().opener;
  ASSERT_TRUE(opener);
  // Covers a program path, a file URL, a network share, a bare name, the shell: and javascript:
  // schemes, and a scheme that only begins with http; each must be refused with the same error
  // prefix.
  for (const std::string url : {"C:\\Windows\\System32\\no-such-program.exe", "file:///C:/no-such-file.txt",
                                "\\\\no-such-host\\share\\setup.exe", "no-such-program", "shell:startup",
                                "javascript:alert(1)", "httpx://example.com"}) {
    auto opened = opener->open_url(url);
    ASSERT_FALSE(opened) << url;
    EXPECT_TRUE(opened.error().starts_with("refused to open ")) << url << ": " << opened.error();
  }
}

}  // namespace
