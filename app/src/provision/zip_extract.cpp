#include "provision/zip_extract.hpp"

#ifdef _WIN32
#include <windows.h>
#else
#include <sys/resource.h>
#endif

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "core/os_file.hpp"

#include "provision/archive_destination.hpp"
#include "provision/archive_paths.hpp"

namespace provision {
namespace {

namespace fs = std::filesystem;

// Large enough that writing a big entry costs few system calls.
constexpr std::size_t kCopyBuffer = std::size_t{256} << 10;
constexpr unsigned kMaxWorkers = 8;
constexpr std::size_t kNoEntry = SIZE_MAX;

// The name the file system knows a file by: Windows matches names without
// regard to case, so there "Readme" and "README" are one file.
fs::path::string_type same_file_key(const fs::path& path) {
#ifdef _WIN32
  std::wstring key = path.native();
  const int n = static_cast<int>(key.size());
  if (n > 0) ::LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, key.data(), n, key.data(), n, nullptr, nullptr, 0);
  return key;
#else
  return path.native();
#endif
}

// Created files wait open for a decoding thread. Keep well inside the
// process's descriptor limit, which the rest of the launcher shares.
std::size_t open_file_budget() {
  std::uint64_t soft = 1024;
#ifdef _WIN32
  soft = 512;  // the C runtime's descriptor table
#else
  struct rlimit rl {};
  if (::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY) soft = rl.rlim_cur;
#endif
  if (soft <= 256 + 2 * 16) return 16;
  return static_cast<std::size_t>(std::min<std::uint64_t>((soft - 256) / 2, 1024));
}

unsigned worker_count(unsigned asked, std::size_t files) {
  unsigned n = asked != 0 ? asked : std::max(1u, std::thread::hardware_concurrency());
  n = std::min(n, kMaxWorkers);
  return static_cast<unsigned>(std::max<std::size_t>(1, std::min<std::size_t>(n, files)));
}

// A file that has been created and waits for (or is being given) its bytes.
struct FileJob {
  std::size_t index = 0;
  std::uint64_t size = 0;
  UniqueFd fd;
  fs::path shown;  // the path a message names
};

// Something this run put into the destination, removed again when the run
// stops before the entry that made it is finished.
struct Made {
  std::size_t index;
  fs::path path;
  bool folder;
};

class ZipUnpack {
 public:
  ZipUnpack(const ZipArchive& zip, const fs::path& dest, const ExtractOptions& options)
      : zip_(zip), out_(dest), options_(options), finished_(zip.size(), false), window_(open_file_budget()) {}

  std::expected<void, std::string> run();

 private:
  enum class Outcome { Done, Failed, Stopped };

  // The calling thread's part: one entry, in directory order. False ends the walk.
  bool place(std::size_t index);
  void work();
  Outcome write(FileJob& job, std::vector<std::uint8_t>& buf, std::string& error);

  bool stops(std::size_t index) const { return cancelled_.load() || index > first_failure_.load(); }
  // Under mu_; finish gives the number of entries finished so far.
  std::size_t finish(std::size_t index);
  void fail(std::size_t index, std::string message);
  void remove_from(std::size_t index);
  // Outside mu_, so the callback may cancel.
  void report(std::size_t done);

  const ZipArchive& zip_;
  ArchiveDestination out_;
  const ExtractOptions& options_;

  std::mutex mu_;
  std::condition_variable work_cv_;  // a job is waiting, or there will be none
  std::condition_variable room_cv_;  // a file was closed, or entries finished
  std::vector<FileJob> pending_;     // a heap, largest entry on top
  std::size_t open_files_ = 0;
  bool walk_done_ = false;
  std::vector<bool> finished_;
  std::size_t finished_count_ = 0;
  std::size_t finished_prefix_ = 0;  // every entry below this is finished
  std::string failure_;
  std::vector<Made> made_;
  std::unordered_set<fs::path::string_type> file_paths_;
  const std::size_t window_;

  std::mutex progress_mu_;
  std::size_t reported_ = 0;

  std::atomic<std::size_t> first_failure_{kNoEntry};
  std::atomic<bool> cancelled_{false};
};

bool larger_first(const FileJob& a, const FileJob& b) {
  // std heaps keep the largest on top; on equal sizes the earlier entry goes first.
  return a.size != b.size ? a.size < b.size : a.index > b.index;
}

std::size_t ZipUnpack::finish(std::size_t index) {
  finished_[index] = true;
  ++finished_count_;
  std::size_t before = finished_prefix_;
  while (finished_prefix_ < finished_.size() && finished_[finished_prefix_]) ++finished_prefix_;
  if (finished_prefix_ != before) room_cv_.notify_all();
  return finished_count_;
}

void ZipUnpack::fail(std::size_t index, std::string message) {
  // Entries before the failing one run on; the earliest failure is the one
  // a one-by-one unpack would have met.
  if (index < first_failure_.load()) {
    first_failure_.store(index);
    failure_ = std::move(message);
  }
  work_cv_.notify_all();
  room_cv_.notify_all();
}

bool ZipUnpack::place(std::size_t index) {
  const ZipEntry& entry = zip_.entry(index);
  std::vector<fs::path> made;
  // Records the folders made for this entry; a true `done` also finishes it.
  auto note = [&](bool done, std::optional<std::string> failure = std::nullopt) {
    std::size_t count = 0;
    {
      std::lock_guard lock(mu_);
      for (auto& p : made) made_.push_back({index, std::move(p), true});
      made.clear();
      if (failure) fail(index, std::move(*failure));
      if (done) count = finish(index);
    }
    report(count);
    return !failure;
  };

  if (auto ok = zip_.check_openable(index); !ok)
    return note(false, fmt::format("failed to read zip entry {}: {}", index, ok.error()));
  auto steps = zip_entry_steps(entry.name);
  // A name that leaves the destination, or a file name that resolves to the
  // destination itself ("a/.."), is passed over.
  if (!steps || (steps->empty() && !zip_entry_is_folder(entry.name))) return note(true);

  if (zip_entry_is_folder(entry.name)) {
    auto dir = out_.folder(*steps, true, &made);
    if (!dir) return note(false, fmt::format("failed to create {}: {}", out_.display(*steps).string(), dir.error()));
    return note(true);
  }

  std::vector<std::string> parent_steps(steps->begin(), steps->end() - 1);
  auto dir = out_.folder(parent_steps, true, &made);
  if (!dir)
    return note(false, fmt::format("failed to create {}: {}", out_.display(parent_steps).string(), dir.error()));
  note(false);
  const fs::path path = *dir / steps->back();
  {
    std::unique_lock lock(mu_);
    // A name met again replaces the earlier file, as it would one by one: the
    // earlier entries all finish first, so a failure can never leave the
    // replaced file missing while entries before it stand.
    if (file_paths_.contains(same_file_key(path)))
      room_cv_.wait(lock, [&] { return finished_prefix_ >= index || stops(index); });
    room_cv_.wait(lock, [&] { return open_files_ < window_ || stops(index); });
    if (stops(index)) return false;
    ++open_files_;
  }
  auto fd = out_.create_file(*dir, steps->back(), 0666);
  std::lock_guard lock(mu_);
  if (!fd) {
    --open_files_;
    fail(index, fmt::format("failed to create {}: {}", out_.display(*steps).string(), fd.error()));
    return false;
  }
  made_.push_back({index, path, false});
  file_paths_.insert(same_file_key(path));
  pending_.push_back(FileJob{index, entry.uncompressed_size, std::move(*fd), out_.display(*steps)});
  std::push_heap(pending_.begin(), pending_.end(), larger_first);
  work_cv_.notify_one();
  return true;
}

void ZipUnpack::report(std::size_t done) {
  if (!options_.progress || done == 0) return;
  // Threads may get here out of order; the count only ever goes up.
  std::lock_guard lock(progress_mu_);
  if (done <= reported_) return;
  reported_ = done;
  options_.progress(done, finished_.size());
}

ZipUnpack::Outcome ZipUnpack::write(FileJob& job, std::vector<std::uint8_t>& buf, std::string& error) {
  auto reader = zip_.open_entry(job.index);
  if (!reader) {
    error = fmt::format("failed to read zip entry {}: {}", job.index, reader.error());
    return Outcome::Failed;
  }
  auto write_failed = [&](const std::string& why) {
    error = fmt::format("failed to write {}: {}", job.shown.string(), why);
    return Outcome::Failed;
  };
  for (;;) {
    if (stops(job.index)) return Outcome::Stopped;
    auto got = (*reader)->read(buf.data(), buf.size());
    if (!got) return write_failed(got.error());
    if (*got == 0) break;
    if (auto w = write_all(job.fd.get(), buf.data(), *got); !w) return write_failed(w.error());
  }
  // The Java launcher and its helpers must stay executable.
  if (auto perms = zip_.entry(job.index).unix_permissions(); perms && core::os::set_mode(job.fd.get(), *perms) != 0)
    return write_failed(errno_text(errno));
  if (auto c = job.fd.close(); !c) return write_failed(c.error());
  return Outcome::Done;
}

void ZipUnpack::work() {
  std::vector<std::uint8_t> buf(kCopyBuffer);
  for (;;) {
    FileJob job;
    {
      std::unique_lock lock(mu_);
      work_cv_.wait(lock, [&] { return !pending_.empty() || walk_done_ || cancelled_.load(); });
      if (pending_.empty() || cancelled_.load()) return;
      std::pop_heap(pending_.begin(), pending_.end(), larger_first);
      job = std::move(pending_.back());
      pending_.pop_back();
    }
    std::string error;
    Outcome outcome = stops(job.index) ? Outcome::Stopped : write(job, buf, error);
    job.fd = UniqueFd();
    std::size_t done = 0;
    {
      std::lock_guard lock(mu_);
      --open_files_;
      room_cv_.notify_all();
      if (outcome == Outcome::Done) done = finish(job.index);
      if (outcome == Outcome::Failed) fail(job.index, std::move(error));
    }
    report(done);
  }
}

void ZipUnpack::remove_from(std::size_t index) {
  // Newest first, so a folder is empty by the time its turn comes; a folder
  // that still holds something (another program's file) stays.
  for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
    if (it->index < index) continue;
    // An empty folder or a file; a folder that still holds something stays.
    std::error_code ec;
    fs::remove(it->path, ec);
  }
}

std::expected<void, std::string> ZipUnpack::run() {
  std::size_t files = 0;
  for (std::size_t i = 0; i < zip_.size(); ++i) files += zip_entry_is_folder(zip_.entry(i).name) ? 0 : 1;
  std::optional<core::CancelFlag::Callback> on_cancel;
  if (options_.cancel) {
    on_cancel.emplace(*options_.cancel, [this] {
      std::lock_guard lock(mu_);
      cancelled_.store(true);
      work_cv_.notify_all();
      room_cv_.notify_all();
    });
  }
  {
    std::vector<std::jthread> workers;
    const unsigned count = worker_count(options_.workers, files);
    for (unsigned i = 0; i < count && files > 0; ++i) workers.emplace_back([this] { work(); });
    for (std::size_t i = 0; i < zip_.size() && !stops(i); ++i) {
      if (!place(i)) break;
    }
    std::lock_guard lock(mu_);
    walk_done_ = true;
    work_cv_.notify_all();
  }  // the workers have ended here
  on_cancel.reset();

  std::lock_guard lock(mu_);
  pending_.clear();  // jobs left by a cancel; closes their files
  if (finished_prefix_ == zip_.size()) return {};
  remove_from(finished_prefix_);
  if (first_failure_.load() != kNoEntry) return std::unexpected(failure_);
  return std::unexpected("extraction cancelled");
}

}  // namespace

std::expected<void, std::string> extract_zip_entries(const ZipArchive& zip, const fs::path& dest,
                                                     const ExtractOptions& options) {
  return ZipUnpack(zip, dest, options).run();
}

}  // namespace provision
