/*
 * Hosts the web view in Win32 windows: a hidden top-level window carries the posted work queue,
 * the tray icons, the start timer and session end, while the main window carries the view's size,
 * focus, DPI and close. create starts COM, finds the runtime and makes the hidden window; run
 * makes the main window, asks for the environment and pumps messages until a quit. The
 * environment's answer requests the controller, whose answer attaches the view; the Environment,
 * Controller and Ready stages share one timer. Any failure records its text once and exits, and
 * answers arriving after it are ignored. attach_view then sets up the view and routes its events
 * to the glue handlers and the bridge.
 */
#include "platform/windows/webview2_shell.hpp"

#include <windows.h>

#include <objbase.h>

#include <cwchar>
#include <exception>
#include <filesystem>

#include <fmt/format.h>

#include "core/logger.hpp"
#include "core/panic.hpp"
#include "core/path_text.hpp"
#include "core/wide_text.hpp"
#include "platform/windows/tray.hpp"
#include "platform/windows/webview2_api.hpp"
#include "platform/windows/webview2_glue.hpp"
#include "platform/windows/webview2_handler.hpp"
#include "platform/windows/webview2_runtime.hpp"

namespace platform::win {

namespace {
constexpr const char* kTarget = "app_lib::shell";
// Posted to the hidden window so queued work runs from the message loop.
constexpr UINT kDrainMessage = WM_APP + 1;
constexpr const wchar_t* kMainClass = L"QuarvelinMainWindow";
constexpr const wchar_t* kHiddenClass = L"QuarvelinMessages";
// Id of the one-shot timer that bounds the start on the hidden window.
constexpr UINT_PTR kStartTimer = 1;
// Overrides the start bound in milliseconds; read by webview2_start_bound.
constexpr const wchar_t* kStartBoundVariable = L"QUARVELIN_WEBVIEW2_START_TIMEOUT_MS";

// The HRESULT's bits as eight hex digits, e.g. -1 shows as 0xffffffff.
std::string hresult_text(HRESULT hr) { return fmt::format("0x{:08x}", static_cast<unsigned>(hr)); }

// Whole seconds are shown as seconds: 30000 gives "30 s", 1500 gives "1500 ms".
std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{} s", d.count() / 1000);
  return fmt::format("{} ms", d.count());
}

// The version the running environment reports, when it answers.
std::optional<std::string> environment_version(wv2::ICoreWebView2Environment* env) {
  LPWSTR text = nullptr;
  // take_string frees the runtime's copy; a failed call or a null result leaves nothing to free.
  if (FAILED(env->get_BrowserVersionString(&text)) || !text) return std::nullopt;
  return take_string(text);
}

// Subscribes an event handler and lets go of the caller's reference.
template <class Add, class H>
void subscribe(Add add, H* handler) {
  // The token is discarded, so the subscription is not undone here; releasing the reference
  // make_handler gave leaves the handler held only by what the add call took.
  wv2::EventToken token{};
  add(handler, &token);
  handler->Release();
}
}  // namespace

// The main window as the app sees it: every call checks hwnd_, which WM_DESTROY clears, so calls
// after destruction do nothing. alive_ is the shell's flag, set here and cleared on WM_DESTROY.
class Win32Window final : public Window {
 public:
  Win32Window(HWND hwnd, std::atomic<bool>* alive) : hwnd_(hwnd), alive_(alive) { alive_->store(true); }
  void show() override { if (hwnd_) ::ShowWindow(hwnd_, SW_SHOW); }
  void hide() override { if (hwnd_) ::ShowWindow(hwnd_, SW_HIDE); }
  void minimize() override { if (hwnd_) ::ShowWindow(hwnd_, SW_MINIMIZE); }
  void unminimize() override {
    // Restores only a minimized window, so a normal or hidden one is left as it is.
    if (hwnd_ && ::IsIconic(hwnd_)) ::ShowWindow(hwnd_, SW_RESTORE);
  }
  void set_focus() override {
    if (hwnd_) ::SetForegroundWindow(hwnd_);
  }
  void destroy() override {
    if (hwnd_) ::DestroyWindow(hwnd_);  // WM_DESTROY clears hwnd_
  }
  // The handler returns true to keep the window open; WM_CLOSE asks it before destroying.
  void on_close_requested(std::function<bool()> handler) override { close_handler_ = std::move(handler); }

  HWND hwnd_;
  std::atomic<bool>* alive_;
  std::function<bool()> close_handler_;
};

struct WebView2Shell::Impl {
  WebView2Entry webview2;
  // Lets the destructor balance CoInitializeEx only when it succeeded.
  bool com_started = false;
  HWND messages = nullptr;  // hidden: the work queue and the tray icons
  std::unique_ptr<Win32Window> window;
  // Raw COM pointers each holding one reference, released together by release_view.
  wv2::ICoreWebView2Environment* env = nullptr;
  wv2::ICoreWebView2Controller* controller = nullptr;
  wv2::ICoreWebView2* view = nullptr;
  std::function<void()> on_ready;
  // Tray numbers start at 1; each create_tray takes the next.
  UINT next_tray = 1;
  int exit_code = 0;

  // The start of the view: the environment, then its controller, each
  // answered by the runtime, both within start_bound.
  enum class Stage { Environment, Controller, Ready };
  Stage stage = Stage::Environment;
  std::chrono::milliseconds start_bound{0};
  // Filled once the environment answers, so later error texts name the running version rather than
  // the registry's.
  std::optional<std::string> reported_version;
  // Set once by fail_start; while set, later callbacks do nothing and run tears down the window
  // and trays.
  std::optional<std::string> failure;

  std::string runtime() const { return webview2.describe(reported_version); }

  // The controller is closed before its release; nulling all three makes a second call, from
  // WM_DESTROY and then the destructor, harmless.
  void release_view() {
    if (view) view->Release();
    if (controller) {
      controller->Close();
      controller->Release();
    }
    if (env) env->Release();
    view = nullptr;
    controller = nullptr;
    env = nullptr;
  }
  void fit_view() {
    // Does nothing before the controller exists or after the window is destroyed.
    if (!controller || !window || !window->hwnd_) return;
    RECT r{};
    ::GetClientRect(window->hwnd_, &r);
    controller->put_Bounds(r);
  }
};

namespace {
WebView2Shell* shell_of(HWND hwnd) {
  // The shell pointer stored by store_shell on WM_NCCREATE; null for messages sent before it.
  return reinterpret_cast<WebView2Shell*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
}
// The outer size of the main window whose page is width x height at 96 dpi,
// at `dpi`.
RECT outer_rect(int width, int height, UINT dpi) {
  // Scales the page size from 96 dpi, then adds the WS_OVERLAPPEDWINDOW frame at that dpi; 800x600
  // at 144 dpi is 1200x900 before the frame. A dpi of 0 counts as 96.
  if (dpi == 0) dpi = USER_DEFAULT_SCREEN_DPI;
  RECT r{0, 0, ::MulDiv(width, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI),
         ::MulDiv(height, static_cast<int>(dpi), USER_DEFAULT_SCREEN_DPI)};
  ::AdjustWindowRectExForDpi(&r, WS_OVERLAPPEDWINDOW, FALSE, 0, dpi);
  return r;
}

LRESULT CALLBACK store_shell(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  // WM_NCCREATE carries lpCreateParams, the shell passed to CreateWindowExW; earlier messages such
  // as WM_GETMINMAXINFO get default handling.
  if (msg == WM_NCCREATE) {
    auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
    ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
  }
  return ::DefWindowProcW(hwnd, msg, wp, lp);
}
}  // namespace

// The window procedures, friends of the shell by way of its Impl.
struct WindowProcs {
  static LRESULT CALLBACK messages(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    WebView2Shell* self = shell_of(hwnd);
    if (!self) return store_shell(hwnd, msg, wp, lp);
    if (msg == taskbar_created_message()) {
      // Explorer started anew: its notification area has none of our icons.
      guarded([&] {
        for (auto& [id, tray] : self->trays_)
          if (!tray->show()) core::log_warn(kTarget, "the tray icon could not be added again");
      });
      return 0;
    }
    switch (msg) {
      case kDrainMessage:
        self->drain_queue();
        return 0;
      // wp carries the icon's number given at creation, and lp's low word the mouse message.
      case kTrayMessage:
        guarded([&] {
          for (auto& [id, tray] : self->trays_)
            if (tray->number() == static_cast<UINT>(wp)) tray->on_mouse(LOWORD(lp));
        });
        return 0;
      // A menu command goes to each tray until one claims the id.
      case WM_COMMAND:
        guarded([&] {
          for (auto& [id, tray] : self->trays_)
            if (tray->on_command(LOWORD(wp))) break;
        });
        return 0;
      case WM_TIMER:
        // Windows timers repeat, so it is killed before handling to fire only once.
        if (wp == kStartTimer) {
          ::KillTimer(hwnd, kStartTimer);
          guarded([&] { self->start_timed_out(); });
          return 0;
        }
        return ::DefWindowProcW(hwnd, msg, wp, lp);
      case WM_ENDSESSION:
        // The session ends: leave through the same exit path as Quit.
        if (wp) {
          core::log_info(kTarget, "asked to end by the session; exiting");
          // exit(0) posts the quit that ends run's loop.
          self->exit(0);
        }
        return 0;
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }

  static LRESULT CALLBACK main(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    WebView2Shell* self = shell_of(hwnd);
    if (!self) return store_shell(hwnd, msg, wp, lp);
    WebView2Shell::Impl& impl = *self->impl_;
    switch (msg) {
      case WM_CLOSE: {
        bool prevent = false;
        // The app's close handler may keep the window open; without one, or when it returns false,
        // the window is destroyed.
        if (impl.window) guarded([&] { prevent = impl.window->close_handler_ && impl.window->close_handler_(); });
        if (!prevent) ::DestroyWindow(hwnd);
        return 0;
      }
      case WM_SIZE:
        impl.fit_view();
        return 0;
      case WM_SETFOCUS:
        // Passes keyboard focus on into the view once it exists.
        if (impl.controller) impl.controller->MoveFocus(wv2::kMoveFocusProgrammatic);
        return 0;
      case WM_DPICHANGED: {
        // Moved to a monitor of another scale: take the size Windows suggests,
        // which keeps the window as large to the eye as it was.
        const auto* suggested = reinterpret_cast<const RECT*>(lp);
        ::SetWindowPos(hwnd, nullptr, suggested->left, suggested->top, suggested->right - suggested->left,
                       suggested->bottom - suggested->top, SWP_NOZORDER | SWP_NOACTIVATE);
        return 0;
      }
      case WM_GETMINMAXINFO: {
        // The minimum track size is the configured minimum page size at the window's current dpi,
        // so the limit scales with the monitor.
        RECT r = outer_rect(self->options_.window.min_width, self->options_.window.min_height, ::GetDpiForWindow(hwnd));
        auto* mm = reinterpret_cast<MINMAXINFO*>(lp);
        mm->ptMinTrackSize.x = r.right - r.left;
        mm->ptMinTrackSize.y = r.bottom - r.top;
        return 0;
      }
      case WM_DESTROY:
        // COM objects are released while the window still exists, and the Window is marked dead so
        // main_window gives null and its calls do nothing.
        impl.release_view();
        if (impl.window) {
          impl.window->hwnd_ = nullptr;
          impl.window->alive_->store(false);
        }
        return 0;
      default:
        return ::DefWindowProcW(hwnd, msg, wp, lp);
    }
  }
};

WebView2Shell::WebView2Shell(HostOptions options) : options_(std::move(options)), impl_(std::make_unique<Impl>()) {}

WebView2Shell::~WebView2Shell() {
  // Trays go first, while the hidden window they belong to still exists; COM is uninitialized
  // last, after every COM object is released.
  trays_.clear();
  impl_->release_view();
  if (impl_->messages) ::DestroyWindow(impl_->messages);
  if (impl_->com_started) ::CoUninitialize();
}

std::expected<std::unique_ptr<WebView2Shell>, std::string> WebView2Shell::create(HostOptions options) {
  std::unique_ptr<WebView2Shell> shell(new WebView2Shell(std::move(options)));
  Impl& impl = *shell->impl_;
  HRESULT hr = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  if (FAILED(hr)) return std::unexpected(fmt::format("failed to start COM for the WebView2 window (0x{:08x})", hr));
  impl.com_started = true;
  // A runtime that cannot be found fails creation with the search's text, before any window
  // exists.
  auto found = find_webview2(current_webview2_search());
  if (!found) return std::unexpected(found.error().text);
  impl.webview2 = std::move(*found);
  core::log_info(kTarget, "WebView2 through {}{}", core::narrow(impl.webview2.dll.native()),
                 impl.webview2.version ? " (runtime " + impl.webview2.version->text() + ")" : std::string());

  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW hidden{};
  hidden.cbSize = sizeof(hidden);
  hidden.lpfnWndProc = WindowProcs::messages;
  hidden.hInstance = instance;
  hidden.lpszClassName = kHiddenClass;
  ::RegisterClassExW(&hidden);
  // A hidden top-level window rather than a message-only one: only top-level
  // windows hear that the session ends.
  impl.messages = ::CreateWindowExW(0, kHiddenClass, L"", WS_OVERLAPPED, 0, 0, 0, 0, nullptr, nullptr, instance,
                                    shell.get());
  // The shell is handed back only with a hidden window, which post and the trays need.
  if (!impl.messages) return std::unexpected(fmt::format("failed to create the message window (error {})", ::GetLastError()));
  return shell;
}

int WebView2Shell::run(std::function<void()> on_ready) {
  Impl& impl = *impl_;
  HINSTANCE instance = ::GetModuleHandleW(nullptr);
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.lpfnWndProc = WindowProcs::main;
  wc.hInstance = instance;
  wc.hCursor = ::LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));  // IDC_ARROW
  wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
  wc.lpszClassName = kMainClass;
  HICON icon = nullptr;
  // An icon that cannot be made leaves the class without one.
  if (options_.window.icon)
    if (auto made = icon_from_rgba(*options_.window.icon)) icon = *made;
  wc.hIcon = icon;
  wc.hIconSm = icon;
  ::RegisterClassExW(&wc);

  // Sizes are the page's pixels; the window's are the screen's.
  RECT r = outer_rect(options_.window.width, options_.window.height, ::GetDpiForSystem());
  std::wstring title = core::widen(options_.window.title);
  HWND hwnd = ::CreateWindowExW(0, kMainClass, title.c_str(), WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                r.right - r.left, r.bottom - r.top, nullptr, nullptr, instance, this);
  if (!hwnd) core::panic(fmt::format("Failed to setup app: failed to create the main window (error {})", ::GetLastError()));
  if (UINT dpi = ::GetDpiForWindow(hwnd); dpi != ::GetDpiForSystem()) {
    // Opened on a monitor of another scale than the primary one.
    RECT own = outer_rect(options_.window.width, options_.window.height, dpi);
    ::SetWindowPos(hwnd, nullptr, 0, 0, own.right - own.left, own.bottom - own.top,
                   SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
  }
  // Shares window_alive_, which WM_DESTROY clears.
  impl.window = std::make_unique<Win32Window>(hwnd, &window_alive_);
  ::ShowWindow(hwnd, SW_SHOWNORMAL);
  ::SetForegroundWindow(hwnd);

  impl.on_ready = std::move(on_ready);
  // Queued before the view starts, so it runs from the first drain without waiting for the page;
  // bridge_.ready runs even after a failed start.
  post([this] {
    // A start that has already failed sets nothing up.
    if (impl_->on_ready && !impl_->failure) impl_->on_ready();
    bridge_.ready();
  });

  std::wstring data_dir;
  bool first_start = false;
  // first_start is true when the profile folder does not exist yet or cannot be checked, which
  // doubles the bound; with no app_data_dir, data_dir stays empty and null is passed.
  if (options_.app_data_dir) {
    std::filesystem::path dir = *options_.app_data_dir / "webview";
    std::error_code ec;
    first_start = !std::filesystem::exists(dir, ec);
    data_dir = dir.wstring();
  }
  // A runtime that never answers would leave a blank window for good.
  impl.start_bound = webview2_start_bound(first_start);
  ::SetTimer(impl.messages, kStartTimer, static_cast<UINT>(impl.start_bound.count()), nullptr);
  auto* env_done = make_handler<wv2::ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                wv2::ICoreWebView2Environment*>([this](HRESULT hr, wv2::ICoreWebView2Environment* env) {
    start_view(hr, env);
    return S_OK;
  });
  HRESULT started = impl.webview2.create(data_dir.empty() ? nullptr : data_dir.c_str(), env_done);
  // Releases the reference make_handler gave this function.
  env_done->Release();
  // A synchronous failure goes through fail_start, whose posted quit ends the loop below.
  if (FAILED(started))
    fail_start(fmt::format("the WebView2 runtime could not be started ({}); {}", hresult_text(started),
                           impl.runtime()));

  MSG msg;
  // GetMessageW gives 0 on WM_QUIT and -1 on error; both end the loop.
  while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
    ::TranslateMessage(&msg);
    ::DispatchMessageW(&msg);
  }
  if (impl.failure) {
    // Nothing of the failed start stays behind the dialog: no blank window,
    // no tray icon.
    ::KillTimer(impl.messages, kStartTimer);
    trays_.clear();
    if (impl.window && impl.window->hwnd_) ::DestroyWindow(impl.window->hwnd_);
  }
  if (icon) ::DestroyIcon(icon);
  // exit_code was set by exit, 1 after a failed start.
  return impl.exit_code;
}

std::optional<std::string> WebView2Shell::start_failure() const { return impl_->failure; }

void WebView2Shell::start_view(HRESULT hr, wv2::ICoreWebView2Environment* env) {
  Impl& impl = *impl_;
  // Ignores an answer after a failure and any repeated answer.
  if (impl.failure || impl.stage != Impl::Stage::Environment) return;
  if (FAILED(hr) || !env) {
    fail_start(fmt::format("the WebView2 environment could not be created ({}); {}",
                           hresult_text(FAILED(hr) ? hr : E_POINTER), impl.runtime()));
    return;
  }
  // The callback's pointer is borrowed, so the shell takes its own reference.
  env->AddRef();
  impl.env = env;
  impl.reported_version = environment_version(env);
  // Closed while the runtime started (a quit): nothing to show the view in.
  if (!impl.window || !impl.window->hwnd_) return;
  // The stage moves on before the request, so a timeout now names the view.
  impl.stage = Impl::Stage::Controller;
  auto* view_done = make_handler<wv2::ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                                 wv2::ICoreWebView2Controller*>(
      [this](HRESULT hr2, wv2::ICoreWebView2Controller* controller) {
        take_controller(hr2, controller);
        return S_OK;
      });
  HRESULT made = env->CreateCoreWebView2Controller(impl.window->hwnd_, view_done);
  view_done->Release();
  if (FAILED(made))
    fail_start(fmt::format("the WebView2 view could not be started ({}); {}", hresult_text(made), impl.runtime()));
}

void WebView2Shell::take_controller(HRESULT hr, wv2::ICoreWebView2Controller* controller) {
  Impl& impl = *impl_;
  if (impl.failure || impl.stage != Impl::Stage::Controller || !impl.window || !impl.window->hwnd_) {
    // Too late: the start failed, or the window went, meanwhile.
    if (SUCCEEDED(hr) && controller) controller->Close();
    return;
  }
  if (FAILED(hr) || !controller) {
    fail_start(fmt::format("the WebView2 view could not be created ({}); {}",
                           hresult_text(FAILED(hr) ? hr : E_POINTER), impl.runtime()));
    return;
  }
  ::KillTimer(impl.messages, kStartTimer);
  impl.stage = Impl::Stage::Ready;
  attach_view(controller);
}

void WebView2Shell::start_timed_out() {
  Impl& impl = *impl_;
  // A window already gone is a quit under way, not a runtime that hangs.
  if (impl.failure || impl.stage == Impl::Stage::Ready || !impl.window || !impl.window->hwnd_) return;
  // The stage says which answer never came.
  const char* what = impl.stage == Impl::Stage::Environment ? "the WebView2 environment was not created"
                                                             : "the WebView2 view was not created";
  fail_start(fmt::format("{} within {}: the runtime did not answer; {}", what, duration_text(impl.start_bound),
                         impl.runtime()));
}

void WebView2Shell::fail_start(std::string cause) {
  Impl& impl = *impl_;
  // Only the first cause is kept; exit(1) posts the quit, after which run tears down and the
  // caller reads start_failure.
  if (impl.failure) return;
  impl.failure = std::move(cause);
  ::KillTimer(impl.messages, kStartTimer);
  exit(1);
}

void WebView2Shell::attach_view(wv2::ICoreWebView2Controller* controller) {
  Impl& impl = *impl_;
  // Borrowed in the callback, so a reference is taken for impl.controller.
  controller->AddRef();
  impl.controller = controller;
  // On failure the view is nulled while the controller stays in impl, to be released by
  // release_view.
  if (HRESULT got = controller->get_CoreWebView2(&impl.view); FAILED(got) || !impl.view) {
    impl.view = nullptr;
    fail_start(fmt::format("the WebView2 view has no web view ({}); {}", hresult_text(FAILED(got) ? got : E_POINTER),
                           impl.runtime()));
    return;
  }
  wv2::ICoreWebView2* view = impl.view;

  wv2::ICoreWebView2Settings* settings = nullptr;
  // Without settings the view keeps its defaults.
  if (SUCCEEDED(view->get_Settings(&settings)) && settings) {
    settings->put_AreDevToolsEnabled(FALSE);
    settings->put_IsZoomControlEnabled(FALSE);
    settings->put_IsStatusBarEnabled(FALSE);
    settings->put_AreHostObjectsAllowed(FALSE);
    settings->Release();
  }
  // The handlers capture options_ by pointer and env raw, taking no reference of their own.
  const HostOptions* opts = &options_;
  wv2::ICoreWebView2Environment* env = impl.env;
  subscribe([view](auto* h, auto* t) { return view->add_WebResourceRequested(h, t); },
            make_handler<wv2::WebResourceRequestedHandler, wv2::ICoreWebView2*,
                         wv2::ICoreWebView2WebResourceRequestedEventArgs*>(
                [env, opts](wv2::ICoreWebView2*, wv2::ICoreWebView2WebResourceRequestedEventArgs* args) {
                  return answer_asset_request(env, args, *opts);
                }));
  std::wstring filter = core::widen(options_.scheme + "://" + options_.host + "/*");
  view->AddWebResourceRequestedFilter(filter.c_str(), wv2::kResourceContextAll);

  // The same callable serves top-level and frame navigations, each under its own handler object.
  auto navigation = [opts](wv2::ICoreWebView2*, wv2::ICoreWebView2NavigationStartingEventArgs* args) {
    return decide_navigation(args, *opts);
  };
  subscribe([view](auto* h, auto* t) { return view->add_NavigationStarting(h, t); },
            make_handler<wv2::NavigationStartingHandler, wv2::ICoreWebView2*,
                         wv2::ICoreWebView2NavigationStartingEventArgs*>(navigation));
  subscribe([view](auto* h, auto* t) { return view->add_FrameNavigationStarting(h, t); },
            make_handler<wv2::NavigationStartingHandler, wv2::ICoreWebView2*,
                         wv2::ICoreWebView2NavigationStartingEventArgs*>(navigation));
  subscribe([view](auto* h, auto* t) { return view->add_NewWindowRequested(h, t); },
            make_handler<wv2::NewWindowRequestedHandler, wv2::ICoreWebView2*,
                         wv2::ICoreWebView2NewWindowRequestedEventArgs*>(
                [](wv2::ICoreWebView2*, wv2::ICoreWebView2NewWindowRequestedEventArgs* args) {
                  return refuse_new_window(args);
                }));
  subscribe([view](auto* h, auto* t) { return view->add_ContentLoading(h, t); },
            make_handler<wv2::ContentLoadingHandler, wv2::ICoreWebView2*, IUnknown*>(
                [this](wv2::ICoreWebView2*, IUnknown*) {
                  // A new document has no callbacks from the old one.
                  bridge_.reset_listeners();
                  return S_OK;
                }));
  subscribe([view](auto* h, auto* t) { return view->add_ProcessFailed(h, t); },
            make_handler<wv2::ProcessFailedHandler, wv2::ICoreWebView2*, wv2::ICoreWebView2ProcessFailedEventArgs*>(
                [](wv2::ICoreWebView2* sender, wv2::ICoreWebView2ProcessFailedEventArgs* args) {
                  // kind stays -1 when the getter fails.
                  int kind = -1;
                  args->get_ProcessFailedKind(&kind);
                  core::log_error(kTarget, "the web view's process failed (kind {}); reloading the page", kind);
                  sender->Reload();
                  return S_OK;
                }));
  subscribe([view](auto* h, auto* t) { return view->add_WebMessageReceived(h, t); },
            make_handler<wv2::WebMessageReceivedHandler, wv2::ICoreWebView2*,
                         wv2::ICoreWebView2WebMessageReceivedEventArgs*>(
                [this, opts](wv2::ICoreWebView2* sender, wv2::ICoreWebView2WebMessageReceivedEventArgs* args) {
                  auto got = receive_message(args, *opts);
                  // A refusal is posted straight back; only a message to route goes on to the
                  // bridge.
                  if (got.refusal) {
                    std::wstring answer = core::widen(*got.refusal);
                    sender->PostWebMessageAsString(answer.c_str());
                  }
                  if (!got.message) return S_OK;
                  // The id is copied so the responder keeps it after got is gone.
                  auto id = got.message->id;
                  // The answer is posted to the queue, so it reaches the view from the message
                  // loop and is dropped when the view is gone by then.
                  Responder responder(bridge_command(got.message->text), [this, id](bool ok, nlohmann::ordered_json v) {
                    std::string answer = page_answer(id, bridge_envelope(ok, std::move(v)));
                    post([this, answer] {
                      if (!impl_->view) return;
                      std::wstring wide = core::widen(answer);
                      impl_->view->PostWebMessageAsString(wide.c_str());
                    });
                  });
                  bridge_.handle_message(got.message->text, std::move(responder));
                  return S_OK;
                }));

  // Added before Navigate, so the first document already has the channel.
  std::wstring script = core::widen(bridge_script(kChannelScript));
  view->AddScriptToExecuteOnDocumentCreated(script.c_str(), nullptr);
  // Sized before it is shown, so the first frame fills the client area.
  impl.fit_view();
  controller->put_IsVisible(TRUE);
  std::wstring start = core::widen(start_uri(options_));
  view->Navigate(start.c_str());
}

Window* WebView2Shell::main_window() {
  // Null once the window is destroyed.
  if (!impl_->window || !impl_->window->hwnd_) return nullptr;
  return impl_->window.get();
}

void WebView2Shell::deliver_event(const std::string& name, const nlohmann::ordered_json& payload) {
  if (!impl_->view) return;
  std::string script = bridge_.event_script(name, payload);
  // An empty script means nothing to deliver.
  if (script.empty()) return;
  // Scripts run in the order they are sent, which keeps events in order.
  std::wstring wide = core::widen(script);
  impl_->view->ExecuteScript(wide.c_str(), nullptr);
}

void WebView2Shell::post(std::function<void()> fn) {
  // A drain message is posted only when push returns true; drain_queue then runs what take() hands
  // back.
  if (queue_.push(std::move(fn))) ::PostMessageW(impl_->messages, kDrainMessage, 0, 0);
}

void WebView2Shell::drain_queue() {
  // Each function runs under guarded.
  for (auto& fn : queue_.take()) guarded(fn);
}

std::expected<void, std::string> WebView2Shell::create_tray(TraySpec spec) {
  // The id is copied before spec is moved away.
  std::string id = spec.id;
  auto tray = NotifyIcon::create(std::move(spec), impl_->messages, impl_->next_tray++);
  if (!tray) return std::unexpected(tray.error());
  // An existing tray with the same id is replaced and dropped.
  trays_[id] = std::move(*tray);
  return {};
}

void WebView2Shell::set_tray_tooltip(const std::string& id, const std::string& text) {
  // An unknown id is ignored.
  if (auto it = trays_.find(id); it != trays_.end()) it->second->set_tooltip(text);
}

void WebView2Shell::remove_tray(const std::string& id) { trays_.erase(id); }

void WebView2Shell::exit(int code) {
  // The code is stored for run to return; the quit message ends run's loop.
  impl_->exit_code = code;
  ::PostQuitMessage(code);
}

std::chrono::milliseconds webview2_start_bound(bool first_start) {
  wchar_t value[16];
  DWORD n = ::GetEnvironmentVariableW(kStartBoundVariable, value, 16);
  // n is the length only when the value fits in 15 characters; a longer one returns the size
  // needed, 16 or more.
  if (n > 0 && n < 16) {
    wchar_t* end = nullptr;
    unsigned long long ms = std::wcstoull(value, &end, 10);
    // The whole value must parse as decimal, within 1 to 3,600,000 ms: "5000" gives 5 s, while
    // "5000ms" or "0" fall back to the default.
    if (end == value + n && ms > 0 && ms <= 3'600'000) return std::chrono::milliseconds(ms);
  }
  // Its first start on a slow disk makes the runtime's profile first.
  return first_start ? std::chrono::seconds(60) : std::chrono::seconds(30);
}

// Topmost and brought forward, so the dialog is not lost behind other windows when no window of
// the app remains.
void show_error_dialog(const std::string& caption, const std::string& text) {
  std::wstring wide_text = core::widen(text);
  std::wstring wide_caption = core::widen(caption);
  ::MessageBoxW(nullptr, wide_text.c_str(), wide_caption.c_str(), MB_OK | MB_ICONERROR | MB_TOPMOST | MB_SETFOREGROUND);
}

}  // namespace platform::win
