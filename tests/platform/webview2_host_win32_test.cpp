// The WebView2 host's decisions, driven through stand-ins for the runtime's
// interfaces: no WebView2 runtime exists where these tests run.
#include <gtest/gtest.h>

#include <windows.h>
#include <shellapi.h>

#include <optional>
#include <string>
#include <vector>

#include "core/wide_text.hpp"
#include "platform/windows/tray.hpp"
#include "platform/windows/webview2_glue.hpp"
#include "platform/windows/webview2_handler.hpp"

namespace {
using namespace platform;
using namespace platform::win;

// Stand-ins live on the stack: reference counts are not tracked.
template <class I>
struct Fake : I {
  // Refusing every interface means the host code under test can only use the exact pointer it was
  // handed.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
  ULONG STDMETHODCALLTYPE AddRef() override { return 1; }
  ULONG STDMETHODCALLTYPE Release() override { return 1; }
};

// What the runtime hands out is allocated with CoTaskMemAlloc; the host frees it.
HRESULT give(LPWSTR* out, const std::string& text) {
  std::wstring wide = core::widen(text);
  // wide.size() + 1 leaves room for the terminating null, which the copy includes.
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc((wide.size() + 1) * sizeof(wchar_t)));
  std::copy(wide.c_str(), wide.c_str() + wide.size() + 1, copy);
  *out = copy;
  return S_OK;
}

struct FakeRequest : Fake<wv2::ICoreWebView2WebResourceRequest> {
  // The method defaults to GET, so only the cases about other methods set it.
  std::string uri, method = "GET";
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(out, uri); }
  HRESULT STDMETHODCALLTYPE get_Method(LPWSTR* out) override { return give(out, method); }
};

struct FakeResponse : Fake<wv2::ICoreWebView2WebResourceResponse> {
  int status = 0;
  std::string body, reason, headers;
};

struct FakeEnvironment : Fake<wv2::ICoreWebView2Environment> {
  FakeResponse response;
  // Records the status, reason and headers, and drains the content stream in 256-byte reads until
  // Read fails or returns no bytes. It hands out its own response member, so a test can check that
  // args.response points at it.
  HRESULT STDMETHODCALLTYPE CreateWebResourceResponse(IStream* content, int status, LPCWSTR reason, LPCWSTR headers,
                                                      wv2::ICoreWebView2WebResourceResponse** out) override {
    response.status = status;
    response.reason = core::narrow(reason);
    response.headers = core::narrow(headers);
    char buf[256];
    ULONG got = 0;
    while (SUCCEEDED(content->Read(buf, sizeof(buf), &got)) && got > 0) response.body.append(buf, got);
    *out = &response;
    return S_OK;
  }
};

struct FakeResourceArgs : Fake<wv2::ICoreWebView2WebResourceRequestedEventArgs> {
  FakeRequest request;
  wv2::ICoreWebView2WebResourceResponse* response = nullptr;
  HRESULT STDMETHODCALLTYPE get_Request(wv2::ICoreWebView2WebResourceRequest** out) override {
    *out = &request;
    return S_OK;
  }
  // Stores the pointer the host sets, so a test can confirm that a response was attached.
  HRESULT STDMETHODCALLTYPE put_Response(wv2::ICoreWebView2WebResourceResponse* r) override {
    response = r;
    return S_OK;
  }
};

struct FakeNavigation : Fake<wv2::ICoreWebView2NavigationStartingEventArgs> {
  std::string uri;
  bool cancelled = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(out, uri); }
  HRESULT STDMETHODCALLTYPE put_Cancel(BOOL c) override {
    cancelled = c;
    return S_OK;
  }
};

// The address is always a foreign one, so the test shows that refusal does not depend on where the
// new window would lead.
struct FakeNewWindow : Fake<wv2::ICoreWebView2NewWindowRequestedEventArgs> {
  bool handled = false;
  HRESULT STDMETHODCALLTYPE get_Uri(LPWSTR* out) override { return give(out, "https://elsewhere.example/"); }
  HRESULT STDMETHODCALLTYPE put_Handled(BOOL h) override {
    handled = h;
    return S_OK;
  }
};

struct FakeMessage : Fake<wv2::ICoreWebView2WebMessageReceivedEventArgs> {
  std::string source, text;
  bool is_string = true;
  HRESULT STDMETHODCALLTYPE get_Source(LPWSTR* out) override { return give(out, source); }
  HRESULT STDMETHODCALLTYPE TryGetWebMessageAsString(LPWSTR* out) override {
    // Fails the way a message not posted as a string would, letting a test drive that path.
    if (!is_string) return E_INVALIDARG;
    return give(out, text);
  }
};

HostOptions app_options() {
  HostOptions o;
  o.scheme = kAssetScheme;
  o.host = kAssetHost;
  // Three outcomes: /index.html with a policy, the decoded name "/a b.png" with no policy, and a
  // 404 whose body names the requested path for anything else.
  o.assets = [](const std::string& path) {
    if (path == "/index.html")
      return AssetReply{200, "text/html", "<p>home</p>", "default-src 'self'"};
    if (path == "/a b.png") return AssetReply{200, "image/png", "png", ""};
    return AssetReply{404, "text/plain; charset=utf-8", "missing " + path, ""};
  };
  return o;
}

const std::string kOrigin = std::string(kAssetScheme) + "://" + kAssetHost;

TEST(WebView2Host, AnswersAssetRequests) {
  struct Case {
    std::string uri, method;
    int status;
    std::string body;
  };
  // Query and fragment are cut before lookup and %20 is decoded. A method other than GET gets 405.
  // "missing /nope.js" comes from the asset callback. A bad escape such as %zz, a lookalike host
  // that merely starts with the origin, and a foreign origin all get the host's own "not found"
  // body instead.
  const std::vector<Case> cases{
      {kOrigin + "/index.html", "GET", 200, "<p>home</p>"},
      {kOrigin + "/index.html?x=1#top", "GET", 200, "<p>home</p>"},
      {kOrigin + "/a%20b.png", "GET", 200, "png"},
      {kOrigin + "/nope.js", "GET", 404, "missing /nope.js"},
      {kOrigin + "/index.html", "POST", 405, "method not allowed"},
      {kOrigin + "/bad%zz", "GET", 404, "not found"},
      {kOrigin + ".evil.example/index.html", "GET", 404, "not found"},
      {"https://elsewhere.example/index.html", "GET", 404, "not found"},
  };
  HostOptions options = app_options();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.uri);
    FakeEnvironment env;
    FakeResourceArgs args;
    args.request.uri = c.uri;
    args.request.method = c.method;
    // S_OK comes back even for refused requests, and every request gets a response attached.
    ASSERT_EQ(answer_asset_request(&env, &args, options), S_OK);
    EXPECT_EQ(args.response, &env.response);
    EXPECT_EQ(env.response.status, c.status);
    EXPECT_EQ(env.response.body, c.body);
  }
}

TEST(WebView2Host, AssetHeadersCarryThePolicyAndNoSniffing) {
  FakeEnvironment env;
  FakeResourceArgs args;
  args.request.uri = kOrigin + "/index.html";
  ASSERT_EQ(answer_asset_request(&env, &args, app_options()), S_OK);
  EXPECT_EQ(env.response.reason, "OK");
  // The headers are joined with CRLF and have no trailing line end. The policy header appears only
  // when the reply carries one, while nosniff and no-cache are always present. A 200 status gets
  // the reason "OK".
  EXPECT_EQ(env.response.headers,
            "Content-Type: text/html\r\nContent-Security-Policy: default-src 'self'\r\n"
            "X-Content-Type-Options: nosniff\r\nCache-Control: no-cache");
  EXPECT_EQ(asset_headers(AssetReply{200, "image/png", "", ""}).find("Content-Security-Policy"), std::string::npos);
}

TEST(WebView2Host, RefusesNavigationAwayFromTheApp) {
  struct Case {
    std::string uri;
    std::string dev_url;
    bool cancelled;
  };
  // Any path on the app origin, with or without a query, is allowed. A foreign site, a file URL
  // and a lookalike host are cancelled. The dev server at localhost:1420 is cancelled unless
  // dev_url is set, and then pages under it are allowed.
  const std::vector<Case> cases{
      {kOrigin + "/index.html", "", false},
      {kOrigin + "/guides/mac-open-guide.html?app=x", "", false},
      {"https://elsewhere.example/", "", true},
      {"file:///C:/Windows/win.ini", "", true},
      {kOrigin + ".evil.example/", "", true},
      {"http://localhost:1420/", "", true},
      {"http://localhost:1420/index.html", "http://localhost:1420/", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    HostOptions options = app_options();
    options.dev_url = c.dev_url;
    FakeNavigation nav;
    nav.uri = c.uri;
    EXPECT_EQ(decide_navigation(&nav, options), S_OK);
    EXPECT_EQ(nav.cancelled, c.cancelled);
  }
}

TEST(WebView2Host, NewWindowsAreHandledWithoutOpeningOne) {
  FakeNewWindow args;
  // Marking the event handled is what keeps the runtime from opening the window, whatever address
  // it asked for.
  EXPECT_EQ(refuse_new_window(&args), S_OK);
  EXPECT_TRUE(args.handled);
}

TEST(WebView2Host, RoutesOnlyTheAppsOwnMessages) {
  // A bridge message is an outer JSON object with a numeric id and a text string that holds the
  // inner page message.
  const std::string bridge = R"({"id":7,"text":"{\"cmd\":\"build_info\"}"})";
  FakeMessage own;
  own.source = kOrigin + "/index.html";
  own.text = bridge;
  // From the app origin, the id and the unwrapped inner text come back as a message, with no
  // refusal.
  auto got = receive_message(&own, app_options());
  ASSERT_TRUE(got.message);
  EXPECT_EQ(got.message->id, 7);
  EXPECT_EQ(got.message->text, R"({"cmd":"build_info"})");
  EXPECT_FALSE(got.refusal);

  FakeMessage foreign = own;
  foreign.source = "https://elsewhere.example/";
  got = receive_message(&foreign, app_options());
  EXPECT_FALSE(got.message);
  ASSERT_TRUE(got.refusal);
  // A foreign source gives no message, but it does give a refusal that carries the same id, so the
  // page's pending call still gets a "not allowed" answer.
  EXPECT_EQ(*got.refusal, R"({"id":7,"answer":"{\"ok\":false,\"error\":\"not allowed\"}"})");

  // Malformed wrappers give neither a message nor a refusal: text that is not JSON, an id that is
  // not a number, or a missing text field.
  for (auto text : {std::string("not json"), std::string(R"({"id":"x","text":"t"})"), std::string(R"({"id":1})")}) {
    FakeMessage odd = own;
    odd.text = text;
    got = receive_message(&odd, app_options());
    EXPECT_FALSE(got.message) << text;
    EXPECT_FALSE(got.refusal) << text;
  }
  FakeMessage json_only = own;
  json_only.is_string = false;
  // A message that cannot be read as a string is dropped as well.
  EXPECT_FALSE(receive_message(&json_only, app_options()).message);
}

// A runtime that asks a handler for some other interface (marshalling asks
// for IMarshal, for one) must be told no: a yes hands it the wrong table.
template <class I, class... Args>
void expect_only_own_interfaces(const char* name) {
  SCOPED_TRACE(name);
  // The handler starts with one reference, as the closing AddRef/Release sequence shows.
  I* h = make_handler<I, Args...>([](Args...) { return S_OK; });
  const GUID unknown = {0x0badc0de, 0x1234, 0x5678, {0x9a, 0xbc, 0xde, 0xf0, 0x12, 0x34, 0x56, 0x78}};
  // This picks a completed-handler IID that is never I's own: the controller's for the environment
  // handler and the environment's for every other handler.
  const GUID other_handler = ::IsEqualGUID(wv2::HandlerIid<I>::value, wv2::kIidEnvironmentCompletedHandler)
                                 ? wv2::kIidControllerCompletedHandler
                                 : wv2::kIidEnvironmentCompletedHandler;
  for (const GUID* iid : {&unknown, &IID_IMarshal, &IID_IDispatch, &other_handler}) {
    // out starts non-null so the test can see that a refusal clears it to nullptr.
    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(h->QueryInterface(*iid, &out), E_NOINTERFACE);
    EXPECT_EQ(out, nullptr);
  }
  for (const GUID* iid : {&IID_IUnknown, &wv2::HandlerIid<I>::value}) {
    void* out = nullptr;
    ASSERT_EQ(h->QueryInterface(*iid, &out), S_OK);
    EXPECT_EQ(out, static_cast<void*>(h));
    // Each successful QueryInterface adds one reference, and releasing it brings the count back to
    // 1.
    EXPECT_EQ(h->Release(), 1u);  // the answer's reference, given back
  }
  // A null out pointer gives E_POINTER rather than a crash.
  EXPECT_EQ(h->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
  EXPECT_EQ(h->AddRef(), 2u);
  EXPECT_EQ(h->Release(), 1u);
  // The count reaching zero frees the handler, so h is not touched after this.
  EXPECT_EQ(h->Release(), 0u);
}

TEST(WebView2Host, HandlersAnswerOnlyTheirOwnInterfaces) {
  using namespace wv2;
  expect_only_own_interfaces<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                             ICoreWebView2Environment*>("environment completed");
  expect_only_own_interfaces<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT,
                             ICoreWebView2Controller*>("controller completed");
  expect_only_own_interfaces<WebResourceRequestedHandler, ICoreWebView2*, ICoreWebView2WebResourceRequestedEventArgs*>(
      "web resource requested");
  expect_only_own_interfaces<NavigationStartingHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>(
      "navigation starting");
  expect_only_own_interfaces<NewWindowRequestedHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>(
      "new window requested");
  expect_only_own_interfaces<WebMessageReceivedHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>(
      "web message received");
  // The content-loading handler's second argument is a plain IUnknown*.
  expect_only_own_interfaces<ContentLoadingHandler, ICoreWebView2*, IUnknown*>("content loading");
  expect_only_own_interfaces<ProcessFailedHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>(
      "process failed");
}

TEST(WebView2Host, TrayMouseMessagesBecomeIconEvents) {
  using K = TrayIconEvent::Kind;
  struct Case {
    UINT msg;
    std::optional<TrayIconEvent> ev;
  };
  // A double-click is reported with the Up state, and WM_CONTEXTMENU gives no event at all.
  const std::vector<Case> cases{
      {WM_LBUTTONDOWN, TrayIconEvent{K::Click, MouseButton::Left, ButtonState::Down}},
      {WM_LBUTTONUP, TrayIconEvent{K::Click, MouseButton::Left, ButtonState::Up}},
      {WM_RBUTTONUP, TrayIconEvent{K::Click, MouseButton::Right, ButtonState::Up}},
      {WM_MBUTTONUP, TrayIconEvent{K::Click, MouseButton::Middle, ButtonState::Up}},
      {WM_LBUTTONDBLCLK, TrayIconEvent{K::DoubleClick, MouseButton::Left, ButtonState::Up}},
      {WM_CONTEXTMENU, std::nullopt},
  };
  for (const auto& c : cases) {
    auto ev = tray_event_of(c.msg);
    ASSERT_EQ(ev.has_value(), c.ev.has_value()) << c.msg;
    if (!ev) continue;
    EXPECT_EQ(ev->kind, c.ev->kind) << c.msg;
    EXPECT_EQ(ev->button, c.ev->button) << c.msg;
    EXPECT_EQ(ev->state, c.ev->state) << c.msg;
  }
  // A command id maps back to its index only when that index is below the count (2 here). Index 2
  // of 2 and the raw id 0 both map to nothing.
  EXPECT_EQ(menu_index(menu_command(1), 2), 1u);
  EXPECT_FALSE(menu_index(menu_command(2), 2));
  EXPECT_FALSE(menu_index(0, 2));
}

TEST(WebView2Host, IconPixelsSurviveTheRoundTrip) {
  // Four pixels at 4 bytes each make 16 bytes, all fully opaque. The round trip must return the
  // very same bytes.
  RgbaImage img{2, 2, {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 10, 20, 30, 255}};
  auto icon = icon_from_rgba(img);
  ASSERT_TRUE(icon) << icon.error();
  auto back = rgba_from_icon(*icon);
  ::DestroyIcon(*icon);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(back->width, 2);
  EXPECT_EQ(back->height, 2);
  EXPECT_EQ(back->pixels, img.pixels);

  // Three bytes cannot fill a 2x2 image, which needs 16, so no icon is made.
  EXPECT_FALSE(icon_from_rgba(RgbaImage{2, 2, {1, 2, 3}}));
  // A monochrome icon has no colour bitmap.
  BYTE and_bits[4 * 2] = {}, xor_bits[4 * 2] = {};
  // One plane at one bit per pixel makes the monochrome icon that the comment above describes.
  HICON mono = ::CreateIcon(nullptr, 2, 2, 1, 1, and_bits, xor_bits);
  ASSERT_NE(mono, nullptr);
  auto refused = rgba_from_icon(mono);
  ::DestroyIcon(mono);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "monochrome icons are not supported");
}

// A process that ends without unwinding (an update's relaunch) takes its icon
// down first, or Windows shows it until the mouse passes over.
TEST(WebView2Host, EveryIconCanBeTakenDownAtOnce) {
  // A 1x1 STATIC window owns the icon. The id 7 passed below is the one that shown() matches.
  HWND owner = ::CreateWindowExW(0, L"STATIC", L"tray owner", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(owner, nullptr);
  TraySpec spec;
  spec.id = "main";
  spec.icon = RgbaImage{1, 1, {0, 0, 0, 255}};
  auto icon = NotifyIcon::create(spec, owner, 7);
  // Without a notification area the icon cannot be made, so the window is destroyed before
  // skipping.
  if (!icon) {
    ::DestroyWindow(owner);
    GTEST_SKIP() << "no notification area here: " << icon.error();
  }
  // Changing only the tooltip of owner and id 7 succeeds only while that icon is still present,
  // which makes it a presence check.
  auto shown = [&] {
    NOTIFYICONDATAW nid{};
    nid.cbSize = sizeof(nid);
    nid.hWnd = owner;
    nid.uID = 7;
    nid.uFlags = NIF_TIP;
    return ::Shell_NotifyIconW(NIM_MODIFY, &nid) != FALSE;
  };
  EXPECT_TRUE(shown());
  // The icons are removed without touching the NotifyIcon object, as a process that exits without
  // unwinding would need.
  remove_all_icons();
  EXPECT_FALSE(shown());
  icon->reset();  // its own removal finds nothing left, and says nothing
  ::DestroyWindow(owner);
}

}  // namespace
