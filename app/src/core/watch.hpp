// A value that others can wait on: every set() bumps a version, wakes the
// waiters and calls the subscribers. Used for statuses that several tasks
// follow (tunnel status, a game's exit).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/cancel.hpp"
#include "core/clock.hpp"

namespace core {

template <class T>
struct Versioned {
  T value;
  std::uint64_t version;
};

template <class T>
class Watch {
  struct State;

 public:
  using Callback = std::function<void(const T& value, std::uint64_t version)>;

  // Unsubscribes when destroyed. Once unsubscribe() has returned the callback
  // is not running and will not be called again.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept
        : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}
    Subscription& operator=(Subscription&& other) noexcept {
      if (this != &other) {
        unsubscribe();
        state_ = std::move(other.state_);
        id_ = std::exchange(other.id_, 0);
      }
      return *this;
    }
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription() { unsubscribe(); }

    void unsubscribe() {
      auto state = state_.lock();
      if (state && id_ != 0) {
        std::lock_guard deliver(state->deliver_mu);
        std::lock_guard lock(state->mu);
        state->subscribers.erase(id_);
      }
      state_.reset();
      id_ = 0;
    }

   private:
    friend class Watch;
    Subscription(std::weak_ptr<State> state, std::uint64_t id) : state_(std::move(state)), id_(id) {}
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  explicit Watch(T initial = T{}) : state_(std::make_shared<State>(std::move(initial))) {}
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  T get() const {
    std::lock_guard lock(state_->mu);
    return state_->value;
  }

  Versioned<T> snapshot() const {
    std::lock_guard lock(state_->mu);
    return {state_->value, state_->version};
  }

  std::uint64_t version() const {
    std::lock_guard lock(state_->mu);
    return state_->version;
  }

  // Stores the value, bumps the version and tells everyone, even when the
  // value equals the old one (a repeated status is still news).
  void set(T value) {
    modify([&](T& v) { v = std::move(value); });
  }

  // Changes the value in place under the lock; fn must be short.
  template <class Fn>
  void modify(Fn&& fn) {
    std::lock_guard deliver(state_->deliver_mu);
    std::vector<Callback> callbacks;
    std::optional<T> copy;
    std::uint64_t version;
    {
      std::lock_guard lock(state_->mu);
      fn(state_->value);
      version = ++state_->version;
      if (!state_->subscribers.empty()) {
        copy = state_->value;
        for (auto& [id, cb] : state_->subscribers) callbacks.push_back(cb);
      }
    }
    state_->cv.notify_all();
    // Delivered outside the value lock so callbacks may read the watch; the
    // delivery lock keeps callbacks in version order.
    for (auto& cb : callbacks) cb(*copy, version);
  }

  // After close() waiters stop waiting; the value stays readable and settable.
  void close() {
    {
      std::lock_guard lock(state_->mu);
      state_->closed = true;
    }
    state_->cv.notify_all();
  }

  bool closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  // Waits until the version differs from last_version and returns the value
  // then current; std::nullopt when the time-out passes, the flag is set or
  // the watch is closed first.
  std::optional<Versioned<T>> wait_changed(std::uint64_t last_version, std::chrono::nanoseconds timeout,
                                           const CancelFlag& cancel = CancelFlag{}) const {
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return state_->version != last_version || state_->closed; };
    wait_until_cancelled(state_->cv, lock, &cancel, deadline_after(timeout), ready);
    if (state_->version == last_version) return std::nullopt;
    return Versioned<T>{state_->value, state_->version};
  }

  // Waits until pred(value) holds (checked at once, then after every change).
  template <class Pred>
  std::optional<Versioned<T>> wait_for(Pred pred, std::chrono::nanoseconds timeout,
                                       const CancelFlag& cancel = CancelFlag{}) const {
    std::unique_lock lock(state_->mu);
    auto ready = [&] { return pred(std::as_const(state_->value)) || state_->closed; };
    wait_until_cancelled(state_->cv, lock, &cancel, deadline_after(timeout), ready);
    if (!pred(std::as_const(state_->value))) return std::nullopt;
    return Versioned<T>{state_->value, state_->version};
  }

  // The callback runs on the thread that calls set(); it must not block for long.
  [[nodiscard]] Subscription subscribe(Callback cb) {
    std::lock_guard lock(state_->mu);
    std::uint64_t id = ++state_->next_id;
    state_->subscribers.emplace(id, std::move(cb));
    return Subscription(state_, id);
  }

 private:
  struct State {
    explicit State(T v) : value(std::move(v)) {}
    std::recursive_mutex deliver_mu;  // recursive: a callback may set the watch again
    std::mutex mu;
    std::condition_variable cv;
    T value;
    std::uint64_t version = 0;
    bool closed = false;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Callback> subscribers;
  };

  std::shared_ptr<State> state_;
};

}  // namespace core
