#pragma once
// Capturing the clock's screen: over USB the framebuffer dump ("@@HIL:SHOT@@"), over the LAN the
// BMP at "/api/v1/screen/capture.bmp". USB goes first when the transport mode says so; in mode
// "auto" a USB failure falls back to the LAN and only the LAN's outcome is reported.
#include <string>

#include "core/result.h"
#include "core/settings.h"
#include "device_ops/screen_mirror.h"

namespace kh {

struct AppState;
struct DeviceLinkState;

Result<MirrorFrame> capture_screen_mirror(AppState& state, const DesktopSettings& settings);

// One USB conversation: the shot request, its begin, data and end lines, decoded and checked.
Result<MirrorFrame> usb_capture_framebuffer(const DeviceLinkState& link, const std::string& preferred_port);

}  // namespace kh
