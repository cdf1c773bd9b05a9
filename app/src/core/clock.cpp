/*
 * Provides the process-wide real clock, a cancellable sleep, and a manual clock for tests whose
 * time moves only through advance. Both clocks sleep through wait_until_cancelled, so a cancel
 * ends a sleep early and makes it return false; the manual clock counts its sleepers so a test can
 * wait for a sleep to begin before advancing.
 */
#include "core/clock.hpp"

namespace core {
namespace {

class RealClock final : public Clock {
 public:
  SystemTime now_system() const override { return std::chrono::system_clock::now(); }
  SteadyTime now_steady() const override { return std::chrono::steady_clock::now(); }

 protected:
  bool do_sleep(Duration d, const CancelFlag& cancel) override { return core::sleep_for(d, cancel); }
};

}  // namespace

Clock& real_clock() {
  static RealClock clock;
  return clock;
}

bool sleep_for(Duration d, const CancelFlag& cancel) {
  if (cancel.cancelled()) return false;
  if (d <= Duration::zero()) return true;
  std::mutex mu;
  std::condition_variable cv;
  std::unique_lock lock(mu);
  // Only the cancel ever wakes cv; spurious wake-ups loop until the deadline.
  wait_until_cancelled(cv, lock, &cancel, deadline_after(d), [] { return false; });
  // A cancel that arrives just as the deadline passes still counts as cancelled.
  return !cancel.cancelled();
}

ManualClock::ManualClock(SystemTime system_start) : system_(system_start) {}

SystemTime ManualClock::now_system() const {
  std::lock_guard lock(mu_);
  return system_;
}

SteadyTime ManualClock::now_steady() const {
  std::lock_guard lock(mu_);
  return steady_;
}

void ManualClock::advance(Duration d) {
  if (d <= Duration::zero()) return;
  {
    std::lock_guard lock(mu_);
    steady_ += d;
    // System time moves along with steady time; set_system can later move it alone.
    system_ += std::chrono::duration_cast<SystemTime::duration>(d);
  }
  cv_.notify_all();
}

void ManualClock::set_system(SystemTime t) {
  std::lock_guard lock(mu_);
  system_ = t;
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(mu_);
  return sleepers_;
}

bool ManualClock::wait_for_sleepers(std::size_t n, Duration limit) const {
  std::unique_lock lock(mu_);
  // Returns false when the limit passes with fewer than n sleepers.
  return cv_.wait_for(lock, limit, [&] { return sleepers_ >= n; });
}

bool ManualClock::do_sleep(Duration d, const CancelFlag& cancel) {
  std::unique_lock lock(mu_);
  if (cancel.cancelled()) return false;
  if (d <= Duration::zero()) return true;
  // Clamped to the largest time point so that a huge d cannot overflow the deadline.
  const SteadyTime deadline =
      d > SteadyTime::max() - steady_ ? SteadyTime::max() : steady_ + std::chrono::duration_cast<SteadyTime::duration>(d);
  ++sleepers_;
  cv_.notify_all();  // for wait_for_sleepers
  bool reached = wait_until_cancelled(cv_, lock, &cancel, std::nullopt, [&] { return steady_ >= deadline; });
  --sleepers_;
  return reached;
}

}  // namespace core
