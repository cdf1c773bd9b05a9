// Work on its own thread. A task never shares a small pool, so one that
// waits for minutes (a download, a child process, a lock) starves no other.
// An exception that escapes a task goes to the panic hook.
#pragma once

#include <chrono>
#include <condition_variable>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>

#include "core/clock.hpp"
#include "core/panic.hpp"

namespace core {

namespace task_detail {

template <class T>
struct Slot {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<std::expected<T, std::string>> result;
};

template <class T>
struct Slot<T&>;  // tasks return values, not references

// Names the calling thread (the system keeps the first 15 bytes).
void name_current_thread(const std::string& name);

std::string panic_text(const std::string& task_name, const std::string& what);

}  // namespace task_detail

// The handle of a running task. Dropping it (or detach()) lets the task run
// on unobserved; join() waits and gives the task's value, or the panic text
// when it threw.
template <class T>
class Task {
 public:
  Task() = default;
  Task(Task&&) noexcept = default;
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      detach();
      thread_ = std::move(other.thread_);
      slot_ = std::move(other.slot_);
      name_ = std::move(other.name_);
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() { detach(); }

  const std::string& name() const { return name_; }
  bool valid() const { return slot_ != nullptr; }

  bool done() const {
    std::lock_guard lock(slot_->mu);
    return slot_->done;
  }

  // True when the task finished within the time-out.
  bool wait_for(Duration timeout) const {
    std::unique_lock lock(slot_->mu);
    return slot_->cv.wait_until(lock, deadline_after(timeout), [&] { return slot_->done; });
  }

  // Waits for the end; may be called once.
  std::expected<T, std::string> join() {
    if (thread_.joinable()) thread_.join();
    std::unique_lock lock(slot_->mu);
    slot_->cv.wait(lock, [&] { return slot_->done; });  // after detach() there is no thread to join
    return std::move(*slot_->result);
  }

  void detach() {
    if (thread_.joinable()) thread_.detach();
  }

 private:
  template <class F>
  friend auto spawn_task(std::string name, F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>>>;

  std::thread thread_;
  std::shared_ptr<task_detail::Slot<T>> slot_;
  std::string name_;
};

// Starts fn() on a new thread named `name`. Throws std::system_error only
// when the system cannot create a thread.
template <class F>
auto spawn_task(std::string name, F&& fn) -> Task<std::invoke_result_t<std::decay_t<F>>> {
  using R = std::invoke_result_t<std::decay_t<F>>;
  Task<R> task;
  task.slot_ = std::make_shared<task_detail::Slot<R>>();
  task.name_ = name;
  task.thread_ = std::thread(
      [slot = task.slot_, name = std::move(name), fn = std::forward<F>(fn)]() mutable {
        task_detail::name_current_thread(name);
        std::optional<std::expected<R, std::string>> result;
        try {
          if constexpr (std::is_void_v<R>) {
            fn();
            result.emplace();
          } else {
            result.emplace(fn());
          }
        } catch (...) {
          std::string text = task_detail::panic_text(name, current_exception_text());
          result.emplace(std::unexpected(text));
          // The hook normally does not return; a test hook may, and then the
          // joiner sees the text as the error.
          panic(std::move(text));
        }
        {
          std::lock_guard lock(slot->mu);
          slot->result = std::move(result);
          slot->done = true;
        }
        slot->cv.notify_all();
      });
  return task;
}

}  // namespace core
