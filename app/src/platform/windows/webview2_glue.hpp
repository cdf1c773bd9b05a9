// What the WebView2 window host decides, apart from the window and the
// runtime: which addresses are the app's, how an asset request is answered,
// which navigations and new windows are refused, and how the page's messages
// and their answers travel. Each handler body takes the runtime's interfaces,
// so tests drive it with stand-ins.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/window_host.hpp"
#include "platform/windows/webview2_api.hpp"

namespace platform::win {

// The embedded assets are served on a secure origin of their own, caught
// before it reaches the network.
inline constexpr const char* kAssetScheme = "https";
inline constexpr const char* kAssetHost = "app.quarvelin.localhost";

// The request path of an app address, decoded, without query or fragment;
// none for any other address or a path that does not decode.
std::optional<std::string> asset_path_of(const HostOptions& options, std::string_view uri);

// The response headers of an asset answer, one "Name: value" per line.
std::string asset_headers(const AssetReply& reply);

// The page side of the message channel: chrome.webview messages carrying
// {"id", "text"} out and {"id", "answer"} back.
extern const std::string_view kChannelScript;

struct PageMessage {
  nlohmann::json id;
  std::string text;
};
std::optional<PageMessage> parse_page_message(std::string_view text);
std::string page_answer(const nlohmann::json& id, const std::string& envelope);

// The handler bodies. Each returns what the runtime is told (S_OK when handled).
HRESULT answer_asset_request(wv2::ICoreWebView2Environment* env, wv2::ICoreWebView2WebResourceRequestedEventArgs* args,
                             const HostOptions& options);
// Lets the app's own pages through and cancels every other navigation.
HRESULT decide_navigation(wv2::ICoreWebView2NavigationStartingEventArgs* args, const HostOptions& options);
// The page never opens windows of its own.
HRESULT refuse_new_window(wv2::ICoreWebView2NewWindowRequestedEventArgs* args);

// A message from the page: what to route, or the answer that refuses it
// (a message from another origin, or one that is not ours).
struct ReceivedMessage {
  std::optional<PageMessage> message;
  std::optional<std::string> refusal;
};
ReceivedMessage receive_message(wv2::ICoreWebView2WebMessageReceivedEventArgs* args, const HostOptions& options);

// A string the runtime allocated, as UTF-8; the runtime's copy is freed.
std::string take_string(LPWSTR text);

}  // namespace platform::win
