/*
 * Picks an edition device's base URL in a fixed order (non-blank argument, an http(s) piece of the
 * clock's endpoint, its Wi-Fi address, the clock_url setting), each passed through
 * normalize_device_url.
 */
#include "recorder/device_url.h"

#include <array>
#include <cstdlib>
#include <vector>

#include "core/settings.h"
#include "core/text.h"
#include "state/app_state.h"

namespace kh {

Result<std::string> resolve_device_url(const std::optional<std::string>& device_url, const AppState& state) {
  // A non-blank argument is returned normalized, or as its error; later sources are not tried.
  if (device_url && !trim(*device_url).empty()) return normalize_device_url(trim(*device_url));
  GlintState glint = state.glint_state.read_or(GlintState{});
  if (glint.connected && glint.via.find("http") != std::string::npos) {
    // The endpoint holds "USB · HTTP" when both links are up.
    static constexpr std::string_view kMiddleDot = "\xC2\xB7";
    std::string_view endpoint = glint.endpoint;
    std::size_t start = 0;
    for (;;) {
      std::size_t dot = endpoint.find(kMiddleDot, start);
      std::string piece = trim(endpoint.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
      if (starts_with(piece, "http://") || starts_with(piece, "https://")) {
        if (auto url = normalize_device_url(piece)) return url;
        break;
      }
      if (dot == std::string_view::npos) break;
      start = dot + kMiddleDot.size();
    }
  }
  std::string wifi = trim(glint.wifi_ip);
  if (!wifi.empty() && wifi != "0.0.0.0") {
    if (auto url = normalize_device_url("http://" + wifi)) return url;
  }
  // read_or gives defaults when the lock cannot be read.
  DesktopSettings settings = state.settings.read_or(default_desktop_settings());
  return normalize_device_url(settings.clock_url);
}

}  // namespace kh
