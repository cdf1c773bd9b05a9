/*
 * Builds and runs the tray icon. icon_from_rgba turns the spec's RGBA pixels into an HICON, create
 * builds the popup menu with command numbers counted from kFirstCommand, and show adds the icon
 * through Shell_NotifyIconW. Each icon on show is recorded in a mutex-guarded set, so
 * remove_all_icons can take every one down from any thread, and the destructor erases its own
 * entry before deleting its icon. Mouse messages come in through on_mouse, which maps them to
 * events and may open the menu; the chosen command comes back through on_command, which reports
 * the item's id.
 */
#include "platform/windows/tray.hpp"

#include <shellapi.h>

#include <cstring>
#include <mutex>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "core/wide_text.hpp"

namespace platform::win {

namespace {
// Item i of the menu gets command 1000 + i: item 0 is 1000 and item 3 is 1003; menu_index reverses
// this.
constexpr UINT kFirstCommand = 1000;
constexpr int kProgramIconResource = 32512;

// Reads GetLastError at once, so it must run before any other call that could overwrite the error
// code.
std::string last_error_text(const char* what) { return fmt::format("{} failed (error {})", what, ::GetLastError()); }

// Copies UTF-8 text into a fixed wide buffer, cut to fit with its terminator.
template <std::size_t N>
void copy_text(wchar_t (&dst)[N], const std::string& text) {
  std::wstring wide = core::widen(text);
  // N - 1 keeps room for the terminator: with N = 4 and "hello", three characters are copied and
  // dst[3] is the terminator.
  std::size_t n = std::min(wide.size(), N - 1);
  std::memcpy(dst, wide.data(), n * sizeof(wchar_t));
  dst[n] = L'\0';
}

// The icons on show, so they can be taken down from any thread.
std::mutex shown_mutex;
// Keyed by owner window and icon number, the pair Shell_NotifyIconW uses to name an icon; a
// repeated show() adds no second entry.
std::set<std::pair<HWND, UINT>> shown_icons;

// Names the icon by owner and number only; a failed delete, such as for an icon already gone, is
// ignored.
void delete_icon(HWND owner, UINT number) {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = owner;
  nid.uID = number;
  ::Shell_NotifyIconW(NIM_DELETE, &nid);
}

// Deletes the memory DC on every return path of rgba_from_icon's lambda, the early error returns
// included.
struct DcHolder {
  HDC dc;
  ~DcHolder() {
    if (dc) ::DeleteDC(dc);
  }
};
}  // namespace

UINT taskbar_created_message() {
  // Registered once, on the first call, and thread-safe as a function-local static; every process
  // registering this name gets the same number, which is how the broadcast is recognized.
  static const UINT message = ::RegisterWindowMessageW(L"TaskbarCreated");
  return message;
}

void remove_all_icons() {
  std::lock_guard lock(shown_mutex);
  // The lock is held for the whole loop, so a destructor on another thread cannot erase an entry
  // while the entries are being deleted.
  for (auto [owner, number] : shown_icons) delete_icon(owner, number);
  shown_icons.clear();
}

std::optional<TrayIconEvent> tray_event_of(UINT mouse_message) {
  using K = TrayIconEvent::Kind;
  switch (mouse_message) {
    case WM_LBUTTONDOWN: return TrayIconEvent{K::Click, MouseButton::Left, ButtonState::Down};
    case WM_LBUTTONUP: return TrayIconEvent{K::Click, MouseButton::Left, ButtonState::Up};
    case WM_RBUTTONDOWN: return TrayIconEvent{K::Click, MouseButton::Right, ButtonState::Down};
    case WM_RBUTTONUP: return TrayIconEvent{K::Click, MouseButton::Right, ButtonState::Up};
    case WM_MBUTTONDOWN: return TrayIconEvent{K::Click, MouseButton::Middle, ButtonState::Down};
    case WM_MBUTTONUP: return TrayIconEvent{K::Click, MouseButton::Middle, ButtonState::Up};
    // Reported as an Up, so when menu_on_left_click is set, on_mouse opens the menu on a left
    // double click too.
    case WM_LBUTTONDBLCLK: return TrayIconEvent{K::DoubleClick, MouseButton::Left, ButtonState::Up};
    case WM_MOUSEMOVE: return TrayIconEvent{K::Move, MouseButton::Left, ButtonState::Up};
    default: return std::nullopt;
  }
}

UINT menu_command(std::size_t index) { return kFirstCommand + static_cast<UINT>(index); }

std::optional<std::size_t> menu_index(UINT command, std::size_t items) {
  // The difference is taken only once command >= kFirstCommand, so the unsigned subtraction cannot
  // wrap; with 3 items, 1002 gives index 2 and 1003 gives none.
  if (command < kFirstCommand || command - kFirstCommand >= items) return std::nullopt;
  return command - kFirstCommand;
}

std::expected<HICON, std::string> icon_from_rgba(const RgbaImage& image) {
  // Exactly four bytes per pixel are required: a 16 by 16 image needs 1024 bytes, and 1023 or 1025
  // is refused.
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
    return std::unexpected("the icon image is empty or its pixels do not match its size");
  BITMAPV5HEADER h{};
  h.bV5Size = sizeof(h);
  h.bV5Width = image.width;
  h.bV5Height = -image.height;  // top row first, as the pixels are
  h.bV5Planes = 1;
  h.bV5BitCount = 32;
  // With these masks each 32-bit pixel sits in memory as the bytes B, G, R, A, the alpha in the
  // top byte.
  h.bV5Compression = BI_BITFIELDS;
  h.bV5RedMask = 0x00FF0000;
  h.bV5GreenMask = 0x0000FF00;
  h.bV5BlueMask = 0x000000FF;
  h.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HBITMAP color = ::CreateDIBSection(nullptr, reinterpret_cast<BITMAPINFO*>(&h), DIB_RGB_COLORS, &bits, nullptr, 0);
  if (!color || !bits) return std::unexpected(last_error_text("CreateDIBSection"));
  auto* out = static_cast<std::uint8_t*>(bits);
  // Swaps red and blue: R, G, B, A in the image becomes B, G, R, A in the section, and the alpha
  // byte is kept.
  for (std::size_t i = 0; i < image.pixels.size(); i += 4) {
    out[i + 0] = image.pixels[i + 2];
    out[i + 1] = image.pixels[i + 1];
    out[i + 2] = image.pixels[i + 0];
    out[i + 3] = image.pixels[i + 3];
  }
  // CreateIconIndirect needs a mask bitmap even for a colour icon; when it cannot be made, no icon
  // is created and the error comes from below.
  HBITMAP mask = ::CreateBitmap(image.width, image.height, 1, 1, nullptr);
  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmColor = color;
  info.hbmMask = mask;
  HICON icon = mask ? ::CreateIconIndirect(&info) : nullptr;
  // The error text is read right after CreateIconIndirect, before DeleteObject can change the last
  // error.
  std::string why = icon ? std::string() : last_error_text("CreateIconIndirect");
  ::DeleteObject(color);
  if (mask) ::DeleteObject(mask);
  if (!icon) return std::unexpected(why);
  return icon;
}

std::expected<RgbaImage, std::string> rgba_from_icon(HICON icon) {
  ICONINFO info{};
  // GetIconInfo hands back bitmaps this function must delete; the lambda lets each early return
  // still reach the two deletes below.
  if (!::GetIconInfo(icon, &info)) return std::unexpected(last_error_text("GetIconInfo"));
  auto result = [&]() -> std::expected<RgbaImage, std::string> {
    if (!info.hbmColor) return std::unexpected("monochrome icons are not supported");
    BITMAP bm{};
    if (!::GetObjectW(info.hbmColor, sizeof(bm), &bm)) return std::unexpected(last_error_text("GetObject"));
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof(bi.bmiHeader);
    bi.bmiHeader.biWidth = bm.bmWidth;
    // A negative height asks GetDIBits for the top row first, the row order RgbaImage uses.
    bi.bmiHeader.biHeight = -bm.bmHeight;
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    // 32-bit BI_RGB output comes as B, G, R, A bytes per pixel; the swap below turns it into R, G,
    // B, A.
    bi.bmiHeader.biCompression = BI_RGB;
    RgbaImage img;
    img.width = bm.bmWidth;
    img.height = bm.bmHeight;
    img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 4);
    DcHolder dc{::CreateCompatibleDC(nullptr)};
    if (!dc.dc) return std::unexpected(last_error_text("CreateCompatibleDC"));
    if (::GetDIBits(dc.dc, info.hbmColor, 0, static_cast<UINT>(img.height), img.pixels.data(), &bi, DIB_RGB_COLORS) == 0)
      return std::unexpected(last_error_text("GetDIBits"));
    for (std::size_t i = 0; i < img.pixels.size(); i += 4) std::swap(img.pixels[i], img.pixels[i + 2]);
    return img;
  }();
  if (info.hbmColor) ::DeleteObject(info.hbmColor);
  if (info.hbmMask) ::DeleteObject(info.hbmMask);
  return result;
}

std::expected<RgbaImage, std::string> load_program_icon() {
  int cx = ::GetSystemMetrics(SM_CXICON), cy = ::GetSystemMetrics(SM_CYICON);
  // A metric of zero means the call failed, and 32 pixels are used instead.
  if (cx <= 0) cx = 32;
  if (cy <= 0) cy = 32;
  HANDLE h = ::LoadImageW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(kProgramIconResource), IMAGE_ICON, cx, cy, 0);
  if (!h) return std::unexpected(last_error_text("LoadImage of the program icon"));
  // The pixels are read before DestroyIcon, since rgba_from_icon reads the icon's bitmaps.
  auto img = rgba_from_icon(static_cast<HICON>(h));
  ::DestroyIcon(static_cast<HICON>(h));
  return img;
}

std::expected<std::unique_ptr<NotifyIcon>, std::string> NotifyIcon::create(TraySpec spec, HWND owner, UINT number) {
  // The object exists before any handle is made, so on an early return its destructor frees
  // whatever icon_ or menu_ holds by then; both start null.
  std::unique_ptr<NotifyIcon> tray(new NotifyIcon(std::move(spec), owner, number));
  auto icon = icon_from_rgba(tray->spec_.icon);
  if (!icon) return std::unexpected(icon.error());
  tray->icon_ = *icon;
  tray->menu_ = ::CreatePopupMenu();
  if (!tray->menu_) return std::unexpected(last_error_text("CreatePopupMenu"));
  // Item i gets command menu_command(i), so on_command can map the WM_COMMAND back to
  // spec_.menu[i].
  for (std::size_t i = 0; i < tray->spec_.menu.size(); ++i) {
    const auto& item = tray->spec_.menu[i];
    std::wstring text = core::widen(item.text);
    UINT flags = MF_STRING | (item.enabled ? MF_ENABLED : MF_GRAYED);
    if (!::AppendMenuW(tray->menu_, flags, menu_command(i), text.c_str()))
      return std::unexpected(last_error_text("AppendMenu"));
  }
  // A busy Explorer may time out on the first add: once more. Without a
  // taskbar yet, the icon is added when the taskbar announces itself.
  if (!tray->show() && !tray->show() && ::FindWindowW(L"Shell_TrayWnd", nullptr))
    return std::unexpected("the notification area refused the icon");
  return tray;
}

bool NotifyIcon::show() {
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = owner_;
  nid.uID = number_;
  nid.uFlags = NIF_ICON | NIF_MESSAGE | NIF_TIP | NIF_SHOWTIP;
  nid.uCallbackMessage = kTrayMessage;
  nid.hIcon = icon_;
  // Uses the stored tooltip, so an icon added again after TaskbarCreated keeps the last text given
  // to set_tooltip.
  copy_text(nid.szTip, tooltip_);
  // An icon Explorer still has (a broadcast that reached us twice) is modified instead.
  shown_ = ::Shell_NotifyIconW(NIM_ADD, &nid) || ::Shell_NotifyIconW(NIM_MODIFY, &nid);
  // Only an icon actually on show is recorded, for remove_all_icons.
  if (shown_) {
    std::lock_guard lock(shown_mutex);
    shown_icons.emplace(owner_, number_);
  }
  return shown_;
}

NotifyIcon::~NotifyIcon() {
  {
    std::lock_guard lock(shown_mutex);
    // The entry is erased under the lock before the delete, so remove_all_icons on another thread
    // will not delete this icon again afterwards.
    shown_icons.erase({owner_, number_});
  }
  delete_icon(owner_, number_);
  if (menu_) ::DestroyMenu(menu_);
  if (icon_) ::DestroyIcon(icon_);
}

void NotifyIcon::set_tooltip(const std::string& text) {
  // Stored before the modify, so a later show() uses this text even if the icon is not in the
  // notification area now.
  tooltip_ = text;
  NOTIFYICONDATAW nid{};
  nid.cbSize = sizeof(nid);
  nid.hWnd = owner_;
  nid.uID = number_;
  nid.uFlags = NIF_TIP | NIF_SHOWTIP;
  copy_text(nid.szTip, text);
  ::Shell_NotifyIconW(NIM_MODIFY, &nid);
}

void NotifyIcon::on_mouse(UINT mouse_message) {
  auto ev = tray_event_of(mouse_message);
  if (!ev) return;
  // on_icon runs before the menu opens, because TrackPopupMenu does not return until the menu is
  // closed.
  bool opens_menu = ev->state == ButtonState::Up &&
                    (ev->button == MouseButton::Right || (spec_.menu_on_left_click && ev->button == MouseButton::Left));
  if (spec_.on_icon) spec_.on_icon(*ev);
  if (opens_menu) show_menu();
}

// Opens the menu at the cursor; the chosen item reaches owner_ as a WM_COMMAND with its command
// number, which on_command maps back to the item.
void NotifyIcon::show_menu() {
  POINT at{};
  ::GetCursorPos(&at);
  // The menu closes when the user clicks elsewhere only if its owner is in front.
  ::SetForegroundWindow(owner_);
  ::TrackPopupMenu(menu_, TPM_RIGHTBUTTON | TPM_BOTTOMALIGN, at.x, at.y, 0, owner_, nullptr);
  ::PostMessageW(owner_, WM_NULL, 0, 0);
}

bool NotifyIcon::on_command(UINT command) {
  auto index = menu_index(command, spec_.menu.size());
  // A command outside this icon's range gives false, so the owner can pass it on to other
  // handlers.
  if (!index) return false;
  // Reports the item's id, not its position in the menu.
  if (spec_.on_menu) spec_.on_menu(spec_.menu[*index].id);
  return true;
}

}  // namespace platform::win
