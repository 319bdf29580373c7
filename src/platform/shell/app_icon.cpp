/*
 * Draws the tray icon as a small RGBA picture in memory, encodes it as PNG with gdk-pixbuf, and
 * writes it into the private run-time folder. The icon is built in code, so nothing is read from
 * disk.
 */
#include "platform/shell/app_icon.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "core/paths.h"
#include "platform/runtime_dir.h"

namespace kh::platform {

IconImage clock_face_icon() {
  IconImage icon{44, 44, std::vector<std::uint8_t>(44 * 44 * 4)};
  for (int y = 0; y < icon.height; ++y) {
    for (int x = 0; x < icon.width; ++x) {
      std::uint8_t* p = icon.rgba.data() + (y * icon.width + x) * 4;
      // Body spans x 3–40 and y 7–36 and is opaque; every pixel outside it gets alpha 0, so its
      // colour channels never show. The screen (x 8–35, y 12–27) lies inside the body and only
      // changes the colour. For example, pixel (20,20) sits at byte offset (20*44+20)*4 = 3600 and
      // takes the screen colour.
      const bool body = x >= 3 && x < 41 && y >= 7 && y < 37;
      const bool screen = x >= 8 && x < 36 && y >= 12 && y < 28;
      p[0] = screen ? 0x5a : 0x1d;
      p[1] = screen ? 0xd1 : 0x24;
      p[2] = screen ? 0xb0 : 0x33;
      p[3] = body ? 255 : 0;
    }
  }
  return icon;
}

namespace {

Result<std::string> png_bytes(const IconImage& icon) {
  // The pixbuf borrows icon.rgba without copying, because no destroy function is passed. `icon`
  // must therefore outlive the pixbuf, which is unreferenced before this function returns.
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height,
                                               icon.width * 4, nullptr, nullptr);
  if (pixbuf == nullptr) return fail("cannot draw the icon");
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    std::string message = error != nullptr ? error->message : "cannot encode the icon";
    if (error != nullptr) g_error_free(error);
    return fail(message);
  }
  std::string bytes(buffer, size);
  g_free(buffer);
  return bytes;
}

}  // namespace

// Returns the folder rather than the file; the file inside it is named after kTrayIconName.
Result<std::filesystem::path> store_tray_icon() {
  auto dir = private_runtime_dir();
  if (!dir) return Error{dir.error()};
  auto png = png_bytes(clock_face_icon());
  if (!png) return Error{png.error()};
  if (auto written = write_file_atomic(*dir / (std::string(kTrayIconName) + ".png"), *png); !written)
    return Error{written.error()};
  return *dir;
}

}  // namespace kh::platform
