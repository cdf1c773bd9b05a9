/*
 * Implements FairLock's ticket queue. Every blocking entry point funnels into acquire, which takes
 * the permit at once when it is free and nobody waits, or else queues a ticket and sleeps until
 * release names that ticket in granted_. A FairLockGuard calls release when it is unlocked,
 * destroyed or overwritten.
 */
#include "core/fair_lock.hpp"

#include <algorithm>

#include "core/clock.hpp"

namespace core {

FairLockGuard::FairLockGuard(FairLockGuard&& other) noexcept : lock_(other.lock_) { other.lock_ = nullptr; }

FairLockGuard& FairLockGuard::operator=(FairLockGuard&& other) noexcept {
  if (this != &other) {
    // Gives back any permit this guard already held before taking over the other's.
    unlock();
    lock_ = other.lock_;
    other.lock_ = nullptr;
  }
  return *this;
}

FairLockGuard::~FairLockGuard() { unlock(); }

void FairLockGuard::unlock() {
  if (lock_ != nullptr) {
    lock_->release();
    lock_ = nullptr;
  }
}

std::optional<FairLockGuard> FairLock::try_lock() {
  std::lock_guard lock(mu_);
  if (held_ || !queue_.empty()) return std::nullopt;
  held_ = true;
  return FairLockGuard(this);
}

// Passes neither a deadline nor a flag, so the result is taken as holding a guard.
FairLockGuard FairLock::lock() { return std::move(*acquire(std::nullopt, nullptr)); }

std::optional<FairLockGuard> FairLock::lock(const CancelFlag& cancel) { return acquire(std::nullopt, &cancel); }

std::optional<FairLockGuard> FairLock::lock_for(std::chrono::nanoseconds timeout) {
  return acquire(deadline_after(timeout), nullptr);
}

std::optional<FairLockGuard> FairLock::lock_for(std::chrono::nanoseconds timeout, const CancelFlag& cancel) {
  return acquire(deadline_after(timeout), &cancel);
}

bool FairLock::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

std::size_t FairLock::waiting() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::optional<FairLockGuard> FairLock::acquire(std::optional<std::chrono::steady_clock::time_point> deadline,
                                               const CancelFlag* cancel) {
  std::unique_lock lock(mu_);
  if (cancel != nullptr && cancel->cancelled()) return std::nullopt;
  if (!held_ && queue_.empty()) {
    held_ = true;
    return FairLockGuard(this);
  }
  const std::uint64_t ticket = next_ticket_++;
  queue_.push_back(ticket);
  auto mine = [&] { return granted_ == ticket; };
  // Every waiter wakes on each release, but only the one whose ticket equals granted_ proceeds;
  // the rest sleep again.
  const bool got = wait_until_cancelled(cv_, lock, cancel, deadline, mine);
  if (got) {
    // The permit was handed to us while we slept; held_ stayed true.
    granted_.reset();
    return FairLockGuard(this);
  }
  // A caller that gave up leaves the queue, so a later release does not name its ticket.
  queue_.erase(std::find(queue_.begin(), queue_.end(), ticket));
  return std::nullopt;
}

void FairLock::release() {
  {
    std::lock_guard lock(mu_);
    // held_ turns false only when nobody is queued; otherwise the permit passes straight to the
    // front ticket.
    if (queue_.empty()) {
      held_ = false;
      return;
    }
    granted_ = queue_.front();
    queue_.pop_front();
  }
  // Notified after mu_ is unlocked, so woken waiters can take mu_ without blocking on it.
  cv_.notify_all();
}

}  // namespace core

