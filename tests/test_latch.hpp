// A one-use count-down latch on a mutex and a condition variable.
// std::latch waits through std::atomic::wait, which in the C++ library of the
// Windows build (no futex there) can miss a wake-up and hang a test for good.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace test_sync {

class Latch {
 public:
  explicit Latch(std::ptrdiff_t count) : count_(count) {}
  Latch(const Latch&) = delete;
  Latch& operator=(const Latch&) = delete;

  void count_down() {
    std::lock_guard lock(mu_);
    if (count_ > 0 && --count_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return count_ == 0; });
  }
  void arrive_and_wait() {
    count_down();
    wait();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::ptrdiff_t count_;
};

}  // namespace test_sync
