#include "scratch.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <set>
#include <string>
#include <utility>

#include "fuzz_check.hpp"

namespace fuzz {
namespace fs = std::filesystem;

namespace {

// Makes every folder below `p` writable and searchable again, so an archive
// that set odd modes cannot stop the next reset.
void open_up(const fs::path& p) {
  std::error_code ec;
  fs::permissions(p, fs::perms::owner_all, fs::perm_options::add, ec);
  for (auto it = fs::recursive_directory_iterator(p, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_directory(ec) && !it->is_symlink(ec))
      fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
  }
}

void remove_tree(const fs::path& p) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(p, ec))) return;
  open_up(p);
  fs::remove_all(p, ec);
  FUZZ_CHECK(!ec);
}

// The names directly in a folder.
std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) names.insert(e.path().filename().string());
  return names;
}

}  // namespace

std::uint64_t unpack_cap(std::uint64_t archive_size) {
  constexpr std::uint64_t kRatio = 32, kFloor = std::uint64_t{64} << 20;
  if (archive_size > (UINT64_MAX - kFloor) / kRatio) return UINT64_MAX;
  return std::max(kFloor, archive_size * kRatio);
}

Scratch::Scratch(std::string_view name) {
  std::error_code ec;
  fs::path base = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0 ? fs::path("/dev/shm")
                                                                                      : fs::temp_directory_path();
  const std::string prefix = "quarvelin-fuzz-" + std::string(name) + "-";
  // A run stopped at a time-out leaves its folder behind; clear those of
  // processes that are gone.
  for (const auto& e : fs::directory_iterator(base, ec)) {
    std::string n = e.path().filename().string();
    if (n.starts_with(prefix) && !fs::exists(fs::path("/proc") / n.substr(prefix.size()), ec)) remove_tree(e.path());
  }
  top_ = base / (prefix + std::to_string(::getpid()));
  jail_ = top_ / "jail";
  archive_ = jail_ / "archive";
  dest_ = jail_ / "dest";
  remove_tree(top_);
  fs::create_directories(jail_);
}

Scratch::~Scratch() { remove_tree(top_); }

void Scratch::reset(const std::uint8_t* data, std::size_t size) {
  remove_tree(dest_);
  std::ofstream out(archive_, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  out.close();
  FUZZ_CHECK(out.good());
  archive_size_ = size;
}

void Scratch::check(std::uint64_t cap) const {
  // Nothing beside the archive and the destination, one and two levels up.
  FUZZ_CHECK(names_in(top_) == std::set<std::string>{"jail"});
  std::set<std::string> in_jail = names_in(jail_);
  in_jail.erase("dest");  // a failed unpack may not have made it
  FUZZ_CHECK(in_jail == std::set<std::string>{"archive"});
  std::error_code ec;
  FUZZ_CHECK(fs::is_regular_file(fs::symlink_status(archive_)) && fs::file_size(archive_, ec) == archive_size_);
  if (!fs::exists(fs::symlink_status(dest_))) return;
  FUZZ_CHECK(fs::is_directory(fs::symlink_status(dest_)));

  // Bytes written: every regular file once, however many hard links name it.
  std::set<std::pair<dev_t, ino_t>> seen;
  std::uint64_t total = 0;
  for (auto it = fs::recursive_directory_iterator(dest_, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    FUZZ_CHECK(::lstat(it->path().c_str(), &st) == 0);
    if (S_ISREG(st.st_mode) && seen.emplace(st.st_dev, st.st_ino).second)
      total += static_cast<std::uint64_t>(st.st_size);
  }
  FUZZ_CHECK(!ec);
  FUZZ_CHECK(total <= cap);
}

}  // namespace fuzz
