// One COM handler around a function, for the runtime's completion and event
// callbacks. The runtime holds it by reference count and may ask it for other
// interfaces (marshalling does): it answers IUnknown and its own interface
// only, so nobody is handed a table it does not have.
#pragma once

#include <atomic>
#include <functional>
#include <utility>

#include "core/panic.hpp"
#include "platform/windows/webview2_api.hpp"

namespace platform::win {

using core::guarded;

template <class Interface, class... Args>
class Handler final : public Interface {
 public:
  explicit Handler(std::function<HRESULT(Args...)> fn) : fn_(std::move(fn)) {}
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (!::IsEqualGUID(iid, IID_IUnknown) && !::IsEqualGUID(iid, wv2::HandlerIid<Interface>::value)) {
      *out = nullptr;
      return E_NOINTERFACE;
    }
    *out = static_cast<Interface*>(this);
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(Args... args) override {
    HRESULT hr = S_OK;
    guarded([&] { hr = fn_(args...); });
    return hr;
  }

 private:
  std::function<HRESULT(Args...)> fn_;
  std::atomic<ULONG> refs_{1};
};

// A new handler with one reference, the caller's.
template <class Interface, class... Args, class F>
Interface* make_handler(F&& f) {
  return new Handler<Interface, Args...>(std::function<HRESULT(Args...)>(std::forward<F>(f)));
}

}  // namespace platform::win
