#include "core/cancel.hpp"

namespace core {

void CancelFlag::cancel() noexcept {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (st.raised.exchange(true, std::memory_order_acq_rel)) return;
  // Callbacks run without the lock, so they may take their owners' locks;
  // one being removed meanwhile is waited for, not raced.
  while (!st.callbacks.empty()) {
    Callback* cb = st.callbacks.front();
    st.callbacks.pop_front();
    cb->listed_ = false;
    st.running = cb;
    st.runner = std::this_thread::get_id();
    lock.unlock();
    cb->fn_();
    lock.lock();
    st.running = nullptr;
    st.ran.notify_all();
  }
}

CancelFlag::Callback::Callback(const CancelFlag& flag, std::function<void()> fn)
    : state_(flag.state_), fn_(std::move(fn)) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->raised.load(std::memory_order_acquire)) {
      entry_ = state_->callbacks.insert(state_->callbacks.end(), this);
      listed_ = true;
      return;
    }
  }
  fn_();
}

CancelFlag::Callback::~Callback() {
  State& st = *state_;
  std::unique_lock lock(st.mu);
  if (listed_) {
    st.callbacks.erase(entry_);
    return;
  }
  // Removed from inside its own run: nothing to wait for.
  if (st.running == this && st.runner == std::this_thread::get_id()) return;
  st.ran.wait(lock, [&] { return st.running != this; });
}

}  // namespace core
