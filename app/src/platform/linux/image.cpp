/*
 * Loads an image file through gdk-pixbuf, optionally scaled to fit a size × size box with its
 * aspect ratio kept, and copies it into a tightly packed RGBA buffer with four bytes per pixel,
 * adding an alpha channel when the source has none.
 */
#include "platform/linux/image.hpp"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstring>

namespace platform::gtk {

std::expected<RgbaImage, std::string> load_rgba_image(const std::filesystem::path& path, int size) {
  GError* err = nullptr;
  GdkPixbuf* pb = size > 0 ? gdk_pixbuf_new_from_file_at_scale(path.c_str(), size, size, TRUE, &err)
                           : gdk_pixbuf_new_from_file(path.c_str(), &err);
  if (!pb) {
    std::string why = err ? err->message : "unknown error";
    if (err) g_error_free(err);
    return std::unexpected(why);
  }
  // Both branches hold their own reference, so `pb` can be released at once; the added alpha
  // channel is fully opaque.
  GdkPixbuf* rgba = gdk_pixbuf_get_has_alpha(pb) ? g_object_ref(pb) : gdk_pixbuf_add_alpha(pb, FALSE, 0, 0, 0);
  g_object_unref(pb);
  RgbaImage img;
  img.width = gdk_pixbuf_get_width(rgba);
  img.height = gdk_pixbuf_get_height(rgba);
  int stride = gdk_pixbuf_get_rowstride(rgba);
  const guchar* px = gdk_pixbuf_read_pixels(rgba);
  img.pixels.resize(static_cast<std::size_t>(img.width) * img.height * 4);
  // Rows are copied one at a time because the row stride may include padding; a width of 3 copies
  // 12 bytes per row whatever the stride.
  for (int y = 0; y < img.height; ++y)
    std::memcpy(img.pixels.data() + static_cast<std::size_t>(y) * img.width * 4, px + static_cast<std::size_t>(y) * stride,
                static_cast<std::size_t>(img.width) * 4);
  g_object_unref(rgba);
  return img;
}

}  // namespace platform::gtk
