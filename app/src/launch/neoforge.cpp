/*
 * Installs a pinned NeoForge version by downloading its installer, checking its SHA-1 and running
 * it with Java until the installer's profile and client jar appear, then writes a stamp after
 * flushing both files to disk. install_neoforge drives the sequence: it checks the version text,
 * returns early when the stamp and both files exist, gets the hash from the status or a side file,
 * downloads, makes sure launcher_profiles.json exists, then calls run_installer up to the
 * configured number of attempts. Every path helper is built from the game root and version alone,
 * so neoforge_is_installed and the install step look in the same places. load_neoforge_profile
 * later reads the written profile and refuses one made for another game version.
 */
#include "launch/neoforge.hpp"

#include <algorithm>
#include <deque>
#include <system_error>

#include <fmt/format.h>

#include "core/path_text.hpp"
#include "core/files.hpp"
#include "core/logger.hpp"
#include "core/process.hpp"
#include "platform/child_binding.hpp"

namespace launch {

namespace fs = std::filesystem;

namespace {

// The version names folders too, so one made only of dots is refused as well.
bool valid_version(std::string_view v) {
  // An empty text fails the first check because find_first_not_of returns npos, and so does "...";
  // "21.1.77" or "21.0.0-beta" pass, while any slash, backslash or space fails the character test,
  // so the version never holds a path separator.
  return v.find_first_not_of('.') != std::string_view::npos && std::all_of(v.begin(), v.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
  });
}

// The error_code overload is used, so an unreadable path or a broken link counts as absent instead
// of throwing.
bool exists_following_links(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !ec;
}

// The result of one installer process that did run; whether it did its work is judged afterwards
// from the files it left, not from this exit status.
struct InstallerRun {
  std::string reason;  // "timed out" or the exit status
  std::string output;  // stdout then stderr
};

// Runs the installer once. An error here ends the installation at once.
std::expected<InstallerRun, std::string> run_installer(const std::string& java, const fs::path& installer,
                                                       const fs::path& game_root, const NeoForgeSettings& settings,
                                                       const core::CancelFlag* cancel) {
  // Used only when the process cannot be started; the path refusals below return their own
  // player-facing texts.
  auto fail = [&](std::string_view why) {
    return std::unexpected(fmt::format("failed to start the NeoForge installer with {}: {}", java, why));
  };
  // Java reads its command line in the ANSI code page: paths that do not
  // fit go relative to the game root (then its working folder) or short.
  const core::AnsiPathSystem& ansi = settings.ansi_paths ? *settings.ansi_paths : core::ansi_path_system();
  // The Java program itself must be expressible in the code page; otherwise the error from
  // ansi_program is returned unchanged.
  auto program = core::ansi_program(java, ansi);
  if (!program) return std::unexpected(std::move(program.error()));
  // Both paths take game_root as their base, the same folder that becomes the working folder below
  // when a relative form is chosen.
  const core::AnsiPath jar = core::ansi_java_path(installer, game_root, ansi);
  const core::AnsiPath root = core::ansi_java_path(game_root, game_root, ansi);
  if (jar.form == core::AnsiPathForm::none) return std::unexpected(core::ansi_refusal_text(installer, ansi));
  if (root.form == core::AnsiPathForm::none) return std::unexpected(core::ansi_refusal_text(game_root, ansi));

  core::ProcessSpec spec;
  spec.program = *program;
  spec.args = {"-jar", jar.text, "--install-client", root.text};
  // A relative form only resolves if Java starts in the game root, so the working folder is set
  // only in that case.
  if (jar.form == core::AnsiPathForm::relative || root.form == core::AnsiPathForm::relative)
    spec.working_dir = game_root;
  spec.stdout_mode = core::OutputMode::Capture;
  spec.stderr_mode = core::OutputMode::Capture;
  // Its own group, so a kill also reaches whatever it started.
  spec.new_process_group = true;
  spec.kill_on_drop = true;

  auto process = core::spawn(std::move(spec));
  if (!process) return fail(core::spawn_failure_reason(std::move(process.error()), *program));
  // Nor may it outlive the launcher: one left writing the game files meets
  // the next Play's own installer in the same folders.
  platform::assign_to_kill_on_close_job(static_cast<std::uint32_t>(process->pid()));

  // Waits in slices of at most 50 ms so a cancel is noticed within about that time, and never past
  // the deadline: with 20 ms left the wait is 20 ms, and the next pass kills the process.
  const core::SteadyTime deadline = core::deadline_after(settings.timeout);
  constexpr core::Duration kSlice = std::chrono::milliseconds{50};
  while (true) {
    // A cancel is an error, so install_neoforge stops without further attempts; the process is
    // killed, reaped and its readers stopped before returning.
    if (cancel && cancel->cancelled()) {
      process->kill();
      process->wait();
      process->stop_reading();
      return std::unexpected(std::string("the NeoForge installation was cancelled"));
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      process->kill();
      process->wait();
      process->stop_reading();
      // A time-out is not an error: it becomes a failed attempt with empty output, so the retry
      // loop in install_neoforge may try again.
      return InstallerRun{"timed out", ""};
    }
    auto status = process->wait_with_output(std::min<core::Duration>(kSlice, deadline - now));
    if (status) {
      auto out = process->take_output();
      // stdout and stderr are joined, not interleaved, so the log and the quoted tail show all of
      // stdout before any stderr.
      return InstallerRun{status->describe(), out.stdout_text + out.stderr_text};
    }
  }
}

}  // namespace

// For V = 21.1.77 this gives R/versions/neoforge-21.1.77/neoforge-21.1.77.json.
fs::path neoforge_version_json_path(const fs::path& game_root, std::string_view version) {
  std::string name = fmt::format("neoforge-{}", version);
  return game_root / "versions" / name / (name + ".json");
}

fs::path neoforge_client_jar_path(const fs::path& game_root, std::string_view version) {
  return game_root / "libraries" / "net" / "neoforged" / "neoforge" / std::string(version) /
         fmt::format("neoforge-{}-client.jar", version);
}

std::string neoforge_installer_url(std::string_view releases_base, std::string_view version) {
  while (!releases_base.empty() && releases_base.back() == '/') releases_base.remove_suffix(1);
  return fmt::format("{}/net/neoforged/neoforge/{}/neoforge-{}-installer.jar", releases_base, version, version);
}

fs::path neoforge_installed_stamp_path(const fs::path& game_root, std::string_view version) {
  std::string name = fmt::format("neoforge-{}", version);
  return game_root / "versions" / name / (name + ".installed");
}

namespace {

// The two files the installer leaves when it has done its work.
bool installer_files_present(const fs::path& game_root, std::string_view version) {
  return exists_following_links(neoforge_version_json_path(game_root, version)) &&
         exists_following_links(neoforge_client_jar_path(game_root, version));
}

// What decides "installed" is written last, after what it vouches for is on
// the disk: a power cut or a kill before it leaves an install that is redone.
std::expected<void, std::string> record_installed(const fs::path& game_root, std::string_view version) {
  // Both files are flushed before the stamp; if flushing fails no stamp is written and the next
  // Play installs again.
  if (auto flushed = core::flush_files_to_disk(
          {neoforge_version_json_path(game_root, version), neoforge_client_jar_path(game_root, version)});
      !flushed) {
    return std::unexpected(std::move(flushed.error()));
  }
  // The stamp is empty; only its existence is ever checked.
  return core::write_file_atomic(neoforge_installed_stamp_path(game_root, version), "");
}

}  // namespace

// All three must exist; the two files without the stamp mean an interrupted install, which is
// redone.
bool neoforge_is_installed(const fs::path& game_root, std::string_view version) {
  return installer_files_present(game_root, version) &&
         exists_following_links(neoforge_installed_stamp_path(game_root, version));
}

// Keeps a window of at most count views into text, so memory stays bounded by count rather than by
// the output size. Example: "a\r\nb\nc" with count 2 gives "b | c". A text ending in "\n" adds no
// empty last line, because the loop stops once the text is empty, and count 0 pops every line at
// once and returns "".
std::string output_tail(std::string_view text, std::size_t count) {
  std::deque<std::string_view> lines;
  while (!text.empty()) {
    std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A "\r" is dropped only when a "\n" follows it; one at the very end of an unterminated last
    // line stays.
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (lines.size() > count) lines.pop_front();
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += " | ";
    out += lines[i];
  }
  return out;
}

std::expected<void, std::string> install_neoforge(const fs::path& game_root, const provision::RuntimeStatus& status,
                                                  const core::HttpClient& client, const ProgressReport& progress,
                                                  const GameSources& sources, const GameDownloadSettings& download,
                                                  const NeoForgeSettings& settings) {
  // No NeoForge in the runtime status means there is nothing to install, which counts as success.
  if (!status.neoforge) return {};
  const std::string& version = status.neoforge->loader_version;
  // Checked before the version is used in any path or URL.
  if (!valid_version(version)) {
    return std::unexpected(fmt::format("the server's runtime manifest has an invalid NeoForge version '{}'", version));
  }
  // Checked before any network use, so an installed version needs no download or hash.
  if (neoforge_is_installed(game_root, version)) return {};
  if (progress) progress("checking-minecraft", 0, 0);

  const std::string url = neoforge_installer_url(sources.neoforge_maven_base, version);
  std::string sha1 = status.neoforge->installer_sha1;
  // An empty hash in the manifest means the repository's side file next to the installer supplies
  // it.
  if (sha1.empty()) {
    auto fetched = fetch_sha1_sidecar(client, url, download);
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    sha1 = std::move(*fetched);
  }
  const fs::path installers = game_root / "installers";
  const fs::path installer = installers / fmt::format("neoforge-{}-installer.jar", version);
  // Any download or hash failure ends the install before the installer ever runs; the jar is kept
  // under installers/.
  if (auto got = download_verified(client, DownloadJob{url, installer, sha1, 0, false}, download); !got) {
    return std::unexpected(std::move(got.error()));
  }

  const fs::path profiles = game_root / "launcher_profiles.json";
  // Written only when absent, so an existing file is never overwritten.
  if (!exists_following_links(profiles)) {
    if (auto written = core::write_file_atomic(profiles, R"({"profiles":{}})"); !written) {
      return std::unexpected(std::move(written.error()));  // "failed to write <file>: <reason>"
    }
  }

  const fs::path log = installers / fmt::format("neoforge-{}-install.log", version);
  // Zero or a negative count still gives one run.
  const int attempts = std::max(settings.attempts, 1);
  std::string detail;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    // A start failure or a cancel returns at once; only a finished or timed-out run goes on to
    // another attempt.
    auto run = run_installer(status.java_binary, installer, game_root, settings, download.cancel);
    if (!run) return std::unexpected(std::move(run.error()));
    // Only the latest attempt's output is kept; a failed write costs nothing but the log.
    (void)core::write_file_atomic(log, run->output);
    // Success is judged by the files, not the exit status, so a run that exits non-zero after
    // writing both still counts and gets its stamp.
    if (installer_files_present(game_root, version)) return record_installed(game_root, version);
    // Overwritten on each attempt, so the final error quotes only the last attempt.
    detail = fmt::format("NeoForge installer {}: {}", run->reason, output_tail(run->output, settings.tail_lines));
    core::log_warn(kLaunchLogTarget, "NeoForge install attempt {}/{} failed: {}", attempt, attempts, detail);
  }
  return std::unexpected(
      fmt::format("NeoForge {} could not be installed ({}). Full log: {}", version, detail, core::path_utf8(log)));
}

std::expected<NeoForgeProfile, std::string> load_neoforge_profile(const fs::path& game_root, std::string_view version,
                                                                  std::string_view minecraft_version) {
  const fs::path path = neoforge_version_json_path(game_root, version);
  auto bytes = core::read_file(path);
  if (!bytes) return std::unexpected(fmt::format("failed to read {}: {}", core::path_utf8(path), bytes.error().code.message()));
  auto profile = parse_neoforge_profile(*bytes);
  if (!profile) return std::unexpected(fmt::format("failed to parse NeoForge profile: {}", profile.error()));
  // inheritsFrom must equal the pinned game version exactly; a profile without the key gets the
  // record's default and is compared like any other.
  if (profile->inherits_from != minecraft_version) {
    return std::unexpected(fmt::format("NeoForge {} is for Minecraft '{}', but the manifest pins {}", version,
                                       profile->inherits_from, minecraft_version));
  }
  return std::move(*profile);
}

}  // namespace launch
