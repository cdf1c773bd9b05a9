// A one-permit lock that hands the permit to waiters strictly in the order in
// which they asked. Unlike std::mutex it may be released from another thread
// than the one that took it, and try_lock() never jumps the queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>

#include "core/cancel.hpp"

namespace core {

class FairLock;

// Holds the permit until destroyed, moved from, or unlock() is called.
class FairLockGuard {
 public:
  FairLockGuard() = default;
  FairLockGuard(FairLockGuard&& other) noexcept;
  FairLockGuard& operator=(FairLockGuard&& other) noexcept;
  FairLockGuard(const FairLockGuard&) = delete;
  FairLockGuard& operator=(const FairLockGuard&) = delete;
  ~FairLockGuard();

  bool owns() const { return lock_ != nullptr; }
  explicit operator bool() const { return owns(); }
  void unlock();

 private:
  friend class FairLock;
  explicit FairLockGuard(FairLock* lock) : lock_(lock) {}
  FairLock* lock_ = nullptr;
};

class FairLock {
 public:
  FairLock() = default;
  FairLock(const FairLock&) = delete;
  FairLock& operator=(const FairLock&) = delete;

  // Takes the permit only when it is free and nobody is queued for it.
  std::optional<FairLockGuard> try_lock();

  // Queues and blocks until the permit is handed over.
  FairLockGuard lock();
  // The same, giving up (and leaving the queue) when the flag is set or the
  // time-out passes; std::nullopt then.
  std::optional<FairLockGuard> lock(const CancelFlag& cancel);
  std::optional<FairLockGuard> lock_for(std::chrono::nanoseconds timeout);
  std::optional<FairLockGuard> lock_for(std::chrono::nanoseconds timeout, const CancelFlag& cancel);

  bool held() const;
  std::size_t waiting() const;

 private:
  friend class FairLockGuard;
  std::optional<FairLockGuard> acquire(std::optional<std::chrono::steady_clock::time_point> deadline,
                                       const CancelFlag* cancel);
  void release();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  // Tickets of the queued waiters, oldest first. On release the permit goes
  // straight to the front ticket, so a newcomer can never take it in between.
  std::deque<std::uint64_t> queue_;
  std::uint64_t next_ticket_ = 0;
  std::optional<std::uint64_t> granted_;
};

}  // namespace core
