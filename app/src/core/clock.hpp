// Time as a service, so retry pauses and time-outs can run against a manual
// clock in tests, and sleeps that a cancel request cuts short.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "core/cancel.hpp"

namespace core {

using SystemTime = std::chrono::system_clock::time_point;
using SteadyTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual SystemTime now_system() const = 0;
  virtual SteadyTime now_steady() const = 0;

  // Sleeps for the duration; false when the flag was (or became) set first.
  bool sleep_for(Duration d, const CancelFlag& cancel) { return do_sleep(d, cancel); }
  void sleep_for(Duration d) { do_sleep(d, CancelFlag{}); }

 protected:
  virtual bool do_sleep(Duration d, const CancelFlag& cancel) = 0;
};

// now + d on the steady clock, saturating instead of overflowing, so
// "wait forever" can be written as Duration::max().
inline SteadyTime deadline_after(Duration d) {
  const SteadyTime now = std::chrono::steady_clock::now();
  if (d > SteadyTime::max() - now) return SteadyTime::max();
  return now + std::chrono::duration_cast<SteadyTime::duration>(d);
}

// The system's clocks; one instance for the process.
Clock& real_clock();

// Real-time sleep that returns false as soon as the flag is set.
bool sleep_for(Duration d, const CancelFlag& cancel);

// A clock that moves only when told. Sleepers wake when advance() carries the
// steady time past their deadline or when their flag is set.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime system_start = SystemTime{std::chrono::seconds{1'700'000'000}});

  SystemTime now_system() const override;
  SteadyTime now_steady() const override;

  // Moves both clocks forward (negative durations are ignored).
  void advance(Duration d);
  // Sets the wall clock alone, as when the user changes the system time.
  void set_system(SystemTime t);

  // Threads currently inside sleep_for.
  std::size_t sleepers() const;
  // Blocks (in real time, at most `limit`) until at least n threads sleep;
  // lets a test advance the clock only once the code under test is waiting.
  bool wait_for_sleepers(std::size_t n, Duration limit = std::chrono::seconds{10}) const;

 protected:
  bool do_sleep(Duration d, const CancelFlag& cancel) override;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SystemTime system_;
  SteadyTime steady_{};
  std::size_t sleepers_ = 0;
};

}  // namespace core
