// A cancel request for long waits: every wait in core that takes one returns
// early once it is set.
//
// Built on a mutex and condition variables rather than std::stop_source: the
// Windows build's C++ library waits for a running stop callback through
// std::atomic::wait, which can miss its wake-up and stall a cancel for a
// minute or more.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace core {

class CancelFlag {
  struct State;

 public:
  // Copies share one flag.
  CancelFlag() : state_(std::make_shared<State>()) {}

  // Sets the flag and runs every registered callback on this thread.
  // Idempotent.
  void cancel() noexcept;
  bool cancelled() const noexcept { return state_->raised.load(std::memory_order_acquire); }

  // Runs `fn` once when the flag is set: on the cancelling thread, or here at
  // once when it already is. The destructor waits for a run under way on
  // another thread, so `fn` may use what the owner destroys after it; `fn`
  // must not take a lock its owner holds while destroying it.
  class Callback {
   public:
    Callback(const CancelFlag& flag, std::function<void()> fn);
    ~Callback();
    Callback(const Callback&) = delete;
    Callback& operator=(const Callback&) = delete;

   private:
    friend class CancelFlag;
    std::shared_ptr<State> state_;
    std::function<void()> fn_;
    std::list<Callback*>::iterator entry_;
    bool listed_ = false;
  };

 private:
  struct State {
    std::mutex mu;
    std::condition_variable ran;
    std::atomic<bool> raised{false};
    std::list<Callback*> callbacks;
    const Callback* running = nullptr;
    std::thread::id runner;
  };
  std::shared_ptr<State> state_;
};

// Waits on cv (with lock held on entry and on return) until pred holds, the
// deadline passes, or cancel is set; answers pred() as it stands at the end.
template <class Pred>
bool wait_until_cancelled(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, const CancelFlag* cancel,
                          std::optional<std::chrono::steady_clock::time_point> deadline, Pred pred) {
  if (pred()) return true;
  std::optional<CancelFlag::Callback> wake;
  if (cancel) {
    // Taking the waiter's mutex before the notify means a wait that has seen
    // the flag clear cannot miss the wake-up. Registered and removed with the
    // mutex released, as the callback takes it.
    std::mutex* m = lock.mutex();
    lock.unlock();
    wake.emplace(*cancel, [m, &cv] {
      { std::lock_guard g(*m); }
      cv.notify_all();
    });
    lock.lock();
  }
  while (!pred() && !(cancel && cancel->cancelled())) {
    if (!deadline) {
      cv.wait(lock);
    } else if (cv.wait_until(lock, *deadline) == std::cv_status::timeout) {
      break;
    }
  }
  if (wake) {
    lock.unlock();
    wake.reset();
    lock.lock();
  }
  return pred();
}

}  // namespace core
