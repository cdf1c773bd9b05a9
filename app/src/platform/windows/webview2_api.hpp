// The few WebView2 COM interfaces the window host calls, declared from
// Microsoft's reference of the interfaces. Only the order of the methods
// matters to the binary layout; methods the host never calls keep their
// slot under a placeholder name. Every method has a body answering E_NOTIMPL
// so that test doubles override only what they use.
#pragma once

#include <windows.h>

#include <objidl.h>

#include <cstdint>

namespace platform::win::wv2 {

// Filled in by each add_ method below; holds one 64-bit integer.
struct EventToken {
  std::int64_t value;
};

// COREWEBVIEW2_WEB_RESOURCE_CONTEXT_ALL
inline constexpr int kResourceContextAll = 0;
// COREWEBVIEW2_MOVE_FOCUS_REASON_PROGRAMMATIC
inline constexpr int kMoveFocusProgrammatic = 0;

// The entry has no parameters: it only takes up a vtable position, so its signature can change
// without moving the methods after it.
#define WV2_SLOT(name) \
  virtual HRESULT STDMETHODCALLTYPE name() { return E_NOTIMPL; }
// A method the host calls, declared with its parameter types so calls type-check; the default body
// lets a test double override just this one.
#define WV2_METHOD(name, ...) \
  virtual HRESULT STDMETHODCALLTYPE name(__VA_ARGS__) { return E_NOTIMPL; }

// Declared ahead because the handler types and get_CoreWebView2 name these interfaces before their
// bodies appear.
struct ICoreWebView2;
struct ICoreWebView2Controller;
struct ICoreWebView2Environment;
// Only passed around as pointers, so no methods of its own are declared.
struct ICoreWebView2WebResourceResponse : IUnknown {};
struct ICoreWebView2HttpRequestHeaders : IUnknown {};

// Each get_ entry precedes its put_; only the put_ methods for scripts, web messages, status bar,
// dev tools, host objects and zoom take arguments here, and the rest hold places.
struct ICoreWebView2Settings : IUnknown {
  WV2_SLOT(get_IsScriptEnabled)
  WV2_METHOD(put_IsScriptEnabled, BOOL)
  WV2_SLOT(get_IsWebMessageEnabled)
  WV2_METHOD(put_IsWebMessageEnabled, BOOL)
  WV2_SLOT(get_AreDefaultScriptDialogsEnabled)
  WV2_SLOT(put_AreDefaultScriptDialogsEnabled)
  WV2_SLOT(get_IsStatusBarEnabled)
  WV2_METHOD(put_IsStatusBarEnabled, BOOL)
  WV2_SLOT(get_AreDevToolsEnabled)
  WV2_METHOD(put_AreDevToolsEnabled, BOOL)
  WV2_SLOT(get_AreDefaultContextMenusEnabled)
  WV2_SLOT(put_AreDefaultContextMenusEnabled)
  WV2_SLOT(get_AreHostObjectsAllowed)
  WV2_METHOD(put_AreHostObjectsAllowed, BOOL)
  WV2_SLOT(get_IsZoomControlEnabled)
  WV2_METHOD(put_IsZoomControlEnabled, BOOL)
  WV2_SLOT(get_IsBuiltInErrorPageEnabled)
  WV2_SLOT(put_IsBuiltInErrorPageEnabled)
};

// get_Uri and get_Method hand back strings the caller frees with CoTaskMemFree, as take_string
// does.
struct ICoreWebView2WebResourceRequest : IUnknown {
  WV2_METHOD(get_Uri, LPWSTR*)
  WV2_SLOT(put_Uri)
  WV2_METHOD(get_Method, LPWSTR*)
};

// GetDeferral is only a slot here, so a response is set within the same call, as
// answer_asset_request does with get_Request and put_Response.
struct ICoreWebView2WebResourceRequestedEventArgs : IUnknown {
  WV2_METHOD(get_Request, ICoreWebView2WebResourceRequest**)
  WV2_SLOT(get_Response)
  WV2_METHOD(put_Response, ICoreWebView2WebResourceResponse*)
  WV2_SLOT(GetDeferral)
  WV2_SLOT(get_ResourceContext)
};

// put_Cancel(TRUE) stops the navigation; get_Uri and put_Cancel are the two entries given
// parameters.
struct ICoreWebView2NavigationStartingEventArgs : IUnknown {
  WV2_METHOD(get_Uri, LPWSTR*)
  WV2_SLOT(get_IsUserInitiated)
  WV2_SLOT(get_IsRedirected)
  WV2_SLOT(get_RequestHeaders)
  WV2_SLOT(get_Cancel)
  WV2_METHOD(put_Cancel, BOOL)
  WV2_SLOT(get_NavigationId)
};

// put_Handled(TRUE) with no put_NewWindow is what refuse_new_window relies on to keep any window
// from opening.
struct ICoreWebView2NewWindowRequestedEventArgs : IUnknown {
  WV2_METHOD(get_Uri, LPWSTR*)
  WV2_SLOT(put_NewWindow)
  WV2_SLOT(get_NewWindow)
  WV2_METHOD(put_Handled, BOOL)
  WV2_SLOT(get_Handled)
};

// When TryGetWebMessageAsString fails, receive_message treats the text as empty.
struct ICoreWebView2WebMessageReceivedEventArgs : IUnknown {
  WV2_METHOD(get_Source, LPWSTR*)
  WV2_SLOT(get_WebMessageAsJson)
  WV2_METHOD(TryGetWebMessageAsString, LPWSTR*)
};

// The kind comes back as a plain int, so callers compare it against the runtime's numbering.
struct ICoreWebView2ProcessFailedEventArgs : IUnknown {
  WV2_METHOD(get_ProcessFailedKind, int*)
};

// The handlers the host implements: one Invoke each.
template <class Sender, class Args>
struct EventHandler : IUnknown {
  // One method after IUnknown's three; Sender and Args only fix the parameter types, so one
  // template serves every event handler.
  virtual HRESULT STDMETHODCALLTYPE Invoke(Sender* sender, Args* args) = 0;
};
// The completion of the first asynchronous step, creating the environment, which is then asked for
// a controller.
struct ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Environment* env) = 0;
};
// The completion of the second step; the controller gives the web view through get_CoreWebView2.
struct ICoreWebView2CreateCoreWebView2ControllerCompletedHandler : IUnknown {
  virtual HRESULT STDMETHODCALLTYPE Invoke(HRESULT result, ICoreWebView2Controller* controller) = 0;
};
using WebResourceRequestedHandler = EventHandler<ICoreWebView2, ICoreWebView2WebResourceRequestedEventArgs>;
using NavigationStartingHandler = EventHandler<ICoreWebView2, ICoreWebView2NavigationStartingEventArgs>;
using NewWindowRequestedHandler = EventHandler<ICoreWebView2, ICoreWebView2NewWindowRequestedEventArgs>;
using WebMessageReceivedHandler = EventHandler<ICoreWebView2, ICoreWebView2WebMessageReceivedEventArgs>;
using ContentLoadingHandler = EventHandler<ICoreWebView2, IUnknown>;
using ProcessFailedHandler = EventHandler<ICoreWebView2, ICoreWebView2ProcessFailedEventArgs>;

// Entries follow the runtime's vtable order; the script methods' completion handlers are typed as
// plain IUnknown*, and AddWebResourceRequestedFilter is the last entry declared, so nothing past
// it can be reached through this type.
struct ICoreWebView2 : IUnknown {
  WV2_METHOD(get_Settings, ICoreWebView2Settings**)
  WV2_METHOD(get_Source, LPWSTR*)
  WV2_METHOD(Navigate, LPCWSTR)
  WV2_SLOT(NavigateToString)
  WV2_METHOD(add_NavigationStarting, NavigationStartingHandler*, EventToken*)
  WV2_SLOT(remove_NavigationStarting)
  WV2_METHOD(add_ContentLoading, ContentLoadingHandler*, EventToken*)
  WV2_SLOT(remove_ContentLoading)
  WV2_SLOT(add_SourceChanged)
  WV2_SLOT(remove_SourceChanged)
  WV2_SLOT(add_HistoryChanged)
  WV2_SLOT(remove_HistoryChanged)
  WV2_SLOT(add_NavigationCompleted)
  WV2_SLOT(remove_NavigationCompleted)
  WV2_METHOD(add_FrameNavigationStarting, NavigationStartingHandler*, EventToken*)
  WV2_SLOT(remove_FrameNavigationStarting)
  WV2_SLOT(add_FrameNavigationCompleted)
  WV2_SLOT(remove_FrameNavigationCompleted)
  WV2_SLOT(add_ScriptDialogOpening)
  WV2_SLOT(remove_ScriptDialogOpening)
  WV2_SLOT(add_PermissionRequested)
  WV2_SLOT(remove_PermissionRequested)
  WV2_METHOD(add_ProcessFailed, ProcessFailedHandler*, EventToken*)
  WV2_SLOT(remove_ProcessFailed)
  WV2_METHOD(AddScriptToExecuteOnDocumentCreated, LPCWSTR, IUnknown*)
  WV2_SLOT(RemoveScriptToExecuteOnDocumentCreated)
  WV2_METHOD(ExecuteScript, LPCWSTR, IUnknown*)
  WV2_SLOT(CapturePreview)
  WV2_METHOD(Reload)
  WV2_SLOT(PostWebMessageAsJson)
  WV2_METHOD(PostWebMessageAsString, LPCWSTR)
  WV2_METHOD(add_WebMessageReceived, WebMessageReceivedHandler*, EventToken*)
  WV2_SLOT(remove_WebMessageReceived)
  WV2_SLOT(CallDevToolsProtocolMethod)
  WV2_SLOT(get_BrowserProcessId)
  WV2_SLOT(get_CanGoBack)
  WV2_SLOT(get_CanGoForward)
  WV2_SLOT(GoBack)
  WV2_SLOT(GoForward)
  WV2_SLOT(GetDevToolsProtocolEventReceiver)
  WV2_SLOT(Stop)
  WV2_METHOD(add_NewWindowRequested, NewWindowRequestedHandler*, EventToken*)
  WV2_SLOT(remove_NewWindowRequested)
  WV2_SLOT(add_DocumentTitleChanged)
  WV2_SLOT(remove_DocumentTitleChanged)
  WV2_SLOT(get_DocumentTitle)
  WV2_SLOT(AddHostObjectToScript)
  WV2_SLOT(RemoveHostObjectFromScript)
  WV2_SLOT(OpenDevToolsWindow)
  WV2_SLOT(add_ContainsFullScreenElementChanged)
  WV2_SLOT(remove_ContainsFullScreenElementChanged)
  WV2_SLOT(get_ContainsFullScreenElement)
  WV2_METHOD(add_WebResourceRequested, WebResourceRequestedHandler*, EventToken*)
  WV2_SLOT(remove_WebResourceRequested)
  WV2_METHOD(AddWebResourceRequestedFilter, LPCWSTR, int)
};

// put_Bounds takes the RECT by value and MoveFocus takes a reason such as kMoveFocusProgrammatic;
// get_CoreWebView2 follows COM's rule that the caller releases the pointer it receives.
struct ICoreWebView2Controller : IUnknown {
  WV2_SLOT(get_IsVisible)
  WV2_METHOD(put_IsVisible, BOOL)
  WV2_SLOT(get_Bounds)
  WV2_METHOD(put_Bounds, RECT)
  WV2_SLOT(get_ZoomFactor)
  WV2_SLOT(put_ZoomFactor)
  WV2_SLOT(add_ZoomFactorChanged)
  WV2_SLOT(remove_ZoomFactorChanged)
  WV2_SLOT(SetBoundsAndZoomFactor)
  WV2_METHOD(MoveFocus, int)
  WV2_SLOT(add_MoveFocusRequested)
  WV2_SLOT(remove_MoveFocusRequested)
  WV2_SLOT(add_GotFocus)
  WV2_SLOT(remove_GotFocus)
  WV2_SLOT(add_LostFocus)
  WV2_SLOT(remove_LostFocus)
  WV2_SLOT(add_AcceleratorKeyPressed)
  WV2_SLOT(remove_AcceleratorKeyPressed)
  WV2_SLOT(get_ParentWindow)
  WV2_SLOT(put_ParentWindow)
  WV2_SLOT(NotifyParentWindowPositionChanged)
  WV2_METHOD(Close)
  WV2_METHOD(get_CoreWebView2, ICoreWebView2**)
};

// CreateWebResourceResponse takes the body stream, status code, reason phrase and header block, in
// the order answer_asset_request passes them.
struct ICoreWebView2Environment : IUnknown {
  WV2_METHOD(CreateCoreWebView2Controller, HWND, ICoreWebView2CreateCoreWebView2ControllerCompletedHandler*)
  WV2_METHOD(CreateWebResourceResponse, IStream*, int, LPCWSTR, LPCWSTR, ICoreWebView2WebResourceResponse**)
  WV2_METHOD(get_BrowserVersionString, LPWSTR*)
};

// The loader's entry point, taken from WebView2Loader.dll at run time.
using CreateEnvironmentFn = HRESULT(STDAPICALLTYPE*)(PCWSTR browser_folder, PCWSTR user_data_folder,
                                                     IUnknown* options,
                                                     ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);
// The installed runtime's own entry point in EmbeddedBrowserWebView.dll, which
// the loader calls: the same completion, told which kind of runtime it is.
inline constexpr int kRuntimeInstalled = 0;
inline constexpr int kRuntimeFixedFolder = 1;
using CreateEnvironmentInternalFn = HRESULT(STDAPICALLTYPE*)(bool check_running_instance, int runtime_type,
                                                             PCWSTR user_data_folder, IUnknown* options,
                                                             ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler* done);

// The interface ids of the handlers the host implements, from the runtime's
// interface reference. A handler answers its own id and IUnknown's only.
inline constexpr GUID kIidEnvironmentCompletedHandler = {
    0x4e8a3389, 0xc9d8, 0x4bd2, {0xb6, 0xb5, 0x12, 0x4f, 0xee, 0x6c, 0xc1, 0x4d}};
// Each id must match the runtime's exactly, since a handler answers only its own id and
// IUnknown's.
inline constexpr GUID kIidControllerCompletedHandler = {
    0x6c4819f3, 0xc9b7, 0x4260, {0x81, 0x27, 0xc9, 0xf5, 0xbd, 0xe7, 0xf6, 0x8c}};
inline constexpr GUID kIidWebResourceRequestedHandler = {
    0xab00b74c, 0x15f1, 0x4646, {0x80, 0xe8, 0xe7, 0x63, 0x41, 0xd2, 0x5d, 0x71}};
inline constexpr GUID kIidNavigationStartingHandler = {
    0x9adbe429, 0xf36d, 0x432b, {0x9d, 0xdc, 0xf8, 0x88, 0x1f, 0xbd, 0x76, 0xe3}};
inline constexpr GUID kIidNewWindowRequestedHandler = {
    0xd4c185fe, 0xc81c, 0x4989, {0x97, 0xaf, 0x2d, 0x3f, 0xa7, 0xab, 0x56, 0x51}};
inline constexpr GUID kIidWebMessageReceivedHandler = {
    0x57213f19, 0x00e6, 0x49fa, {0x8e, 0x07, 0x89, 0x8e, 0xa0, 0x1e, 0xcb, 0xd2}};
inline constexpr GUID kIidContentLoadingHandler = {
    0x364471e7, 0xf2be, 0x4910, {0xbd, 0xba, 0xd7, 0x20, 0x77, 0xd5, 0x1c, 0x4b}};
inline constexpr GUID kIidProcessFailedHandler = {
    0x79e0aea4, 0x990b, 0x42d9, {0xaa, 0x1d, 0x0f, 0xcc, 0x2e, 0x5b, 0xc7, 0xf1}};

// Maps a handler type to its interface id at compile time, so a generic handler can answer
// QueryInterface; a type with no specialization fails to compile, because the primary template is
// only declared.
template <class Interface>
struct HandlerIid;
// Binds a reference to the constants above, so each GUID is defined once.
#define WV2_HANDLER_IID(Interface, iid)       \
  template <>                                 \
  struct HandlerIid<Interface> {              \
    static constexpr const GUID& value = iid; \
  };
// add_NavigationStarting and add_FrameNavigationStarting share the NavigationStartingHandler type,
// so one id serves both.
WV2_HANDLER_IID(ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, kIidEnvironmentCompletedHandler)
WV2_HANDLER_IID(ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, kIidControllerCompletedHandler)
WV2_HANDLER_IID(WebResourceRequestedHandler, kIidWebResourceRequestedHandler)
WV2_HANDLER_IID(NavigationStartingHandler, kIidNavigationStartingHandler)
WV2_HANDLER_IID(NewWindowRequestedHandler, kIidNewWindowRequestedHandler)
WV2_HANDLER_IID(WebMessageReceivedHandler, kIidWebMessageReceivedHandler)
WV2_HANDLER_IID(ContentLoadingHandler, kIidContentLoadingHandler)
WV2_HANDLER_IID(ProcessFailedHandler, kIidProcessFailedHandler)
#undef WV2_HANDLER_IID

#undef WV2_SLOT
#undef WV2_METHOD

}  // namespace platform::win::wv2
