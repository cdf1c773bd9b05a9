// Shared pieces of the update tests: a scratch folder, running the minisign
// tool, and tar.gz packages made by the system's tar.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/base64.hpp"
#include "core/files.hpp"
#include "core/process.hpp"
#include "core/random.hpp"
#include "platform/package_updater.hpp"
#include "update/update_context.hpp"

namespace updtest {

namespace fs = std::filesystem;

// An update context with fresh state and no stored token, for `config`; the
// caller adds the updater, the relaunch and what else its case needs.
inline update::UpdateContext fresh_context(const shell::AppConfig& config) {
  update::UpdateContext ctx;
  ctx.state = std::make_shared<update::UpdateState>();
  ctx.game = std::make_shared<launch::GameState>();
  ctx.sign_in = std::make_shared<account::SignInState>();
  ctx.locks = std::make_shared<provision::SetupLocks>();
  ctx.session = std::make_shared<account::SessionState>();
  ctx.config = std::make_shared<const shell::AppConfig>(config);
  ctx.stored_access_token = [](const std::string&) { return std::optional<std::string>(); };
  return ctx;
}

struct Scratch {
  fs::path dir;
  Scratch() {
    dir = fs::temp_directory_path() / ("update-test-" + std::to_string(core::random_u32()));
    fs::create_directories(dir);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  fs::path write(const std::string& name, std::string_view bytes) const {
    fs::create_directories((dir / name).parent_path());
    EXPECT_TRUE(core::write_file_atomic(dir / name, bytes));
    return dir / name;
  }
};

// Runs a tool to its end; fails the test when it does not succeed.
inline void run_tool(const std::string& program, std::vector<std::string> args) {
  core::ProcessSpec spec;
  spec.program = program;
  spec.args = std::move(args);
  auto out = core::run_to_completion(std::move(spec), std::chrono::seconds{30});
  ASSERT_TRUE(out) << program << " did not run";
  ASSERT_TRUE(out->status.success()) << program << ": " << out->stderr_text;
}

inline std::string read(const fs::path& p) { return core::read_file(p).value_or(""); }

// Every file below a folder (links as files) with what it holds.
inline std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir))
    if (!e.is_directory()) out[e.path().lexically_relative(dir).string()] = read(e.path());
  return out;
}

// The Linux test run has the minisign tool; the Windows one has none.
inline bool minisign_tool() {
#ifdef _WIN32
  return false;
#else
  return true;
#endif
}

// A minisign key pair made by the minisign tool, without a password.
struct MinisignKey {
  fs::path pk, sk;
  MinisignKey(const Scratch& s, const std::string& name) : pk(s.dir / (name + ".pub")), sk(s.dir / (name + ".key")) {
    run_tool("minisign", {"-G", "-W", "-f", "-p", pk.string(), "-s", sk.string()});
  }
  // As the configuration holds it: base64 of the whole public key file.
  std::string config_text() const { return core::base64::encode(read(pk)); }
  // The signature file's text, made by minisign ("-l": the legacy algorithm).
  std::string sign(const Scratch& s, const fs::path& file, bool legacy = false) const {
    std::vector<std::string> args{"-S", "-s", sk.string(), "-m", file.string(), "-x", file.string() + ".minisig",
                                  "-t", "trusted release"};
    if (legacy) args.push_back("-l");
    run_tool("minisign", args);
    (void)s;
    return read(file.string() + ".minisig");
  }
};

// A tar.gz of a program folder holding the named executable with the text;
// with_folder packs the folder itself, named like the program, as the
// package command does on Linux.
inline std::string make_package(const Scratch& s, const std::string& exe, const std::string& text,
                                bool with_folder = false, bool executable = true,
                                const std::vector<std::string>& more = {},
                                const std::optional<std::string>& marker_version = std::nullopt) {
  const fs::path root = s.dir / ("pkg-" + std::to_string(core::random_u32()));
  const fs::path content = with_folder ? root / exe : root;
  fs::create_directories(content);
  EXPECT_TRUE(core::write_file_atomic(content / exe, text));
  if (executable) fs::permissions(content / exe, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  EXPECT_TRUE(core::write_file_atomic(content / "resources.txt", "data of " + text));
  for (const auto& f : more) EXPECT_TRUE(core::write_file_atomic(content / f, "package's " + f));
  // The list the package command writes, naming the package's version.
  if (marker_version) {
    EXPECT_TRUE(platform::package_updater::write_marker_for(content, *marker_version));
  }
  const fs::path archive = root.string() + ".tar.gz";
  run_tool("tar", {"-czf", archive.string(), "-C", root.string(), "."});
  return read(archive);
}

// Names a start's tidy meets in the installation folder, with whether it
// removes them. `prefix` starts the update's own leftovers ("<prefix>update-",
// "<prefix>old-", "<pid>-<8 hex>" after them), `archive` ends a downloaded
// package, `other` starts a name of the same shape that is not the launcher's;
// `dead`, `alive` and `mine` are process ids.
struct LeftoverCase {
  std::string name;
  bool removed;
};
inline std::vector<LeftoverCase> leftover_cases(const std::string& prefix, const std::string& archive,
                                                const std::string& other, const std::string& dead,
                                                const std::string& alive, const std::string& mine) {
  return {
      {prefix + "update-" + dead + "-0badf00d", true},
      {prefix + "update-" + dead + "-0badf00d" + archive, true},
      {prefix + "old-" + dead + "-0ddba11a", true},
      // What the install just before a relaunch left: same pid after exec.
      {prefix + "old-" + mine + "-12345678", true},
      {prefix + "update-" + alive + "-0badf00d", false},  // another launcher's install under way
      {prefix + "update-" + dead + "-notours", false},
      {prefix + "backup", false},
      {other + "old-" + dead + "-0badf00d", false},
  };
}

}  // namespace updtest
