/*
 * Captures one picture of the clock's screen. Over USB it requests a framebuffer dump and feeds
 * each answered line into a `FramebufferShot` until the end line decodes it. Over the LAN it
 * fetches the BMP from each candidate base URL in turn. `capture_screen_mirror` tries USB first
 * when `prefers_usb` says so; in mode usb that result, or the exception's text, is final, and in
 * any other mode a failure or exception falls through to the LAN.
 */
#include "device_ops/screen_capture.h"

#include <chrono>

#include "state/app_state.h"
#include "link/clock_http.h"
#include "link/transport.h"
#include "link/usb_serial.h"

namespace kh {
namespace {

using std::chrono::milliseconds;

// How long the begin line may take after the request is written.
constexpr milliseconds kShotBeginWait{1600};
// One budget for all data lines and the end line together, counted from the begin line.
constexpr milliseconds kShotDataWait{4500};
constexpr std::uint64_t kCaptureBmpMs = 1500;

Result<MirrorFrame> read_shot(OpenSerialPort& port) {
  // Drops stale input so that leftover log lines or an earlier shot's data are not read as this
  // answer.
  discard_serial_input(port);
  if (auto written = serial_write_all(port, "@@HIL:SHOT@@\n"); !written) return fail(written.error());
  auto begin_line = wait_for_serial_marker(port, kFbBeginMarker, kShotBeginWait);
  if (!begin_line) return fail(begin_line.error());
  // The outer result carries a read error; an empty inner value means no begin line arrived in
  // time.
  if (!*begin_line) return fail("shot_begin_timeout");
  auto begin = parse_fb_begin(**begin_line);
  if (!begin) return fail(begin.error());
  FramebufferShot shot = start_framebuffer_shot(*begin);
  const auto deadline = std::chrono::steady_clock::now() + kShotDataWait;
  while (true) {
    // The time left shrinks on every pass, so slow lines cannot stretch the whole read beyond
    // `kShotDataWait`.
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left <= milliseconds(0)) return fail(incomplete_shot_text(shot));
    auto line = serial_read_line(port, left);
    if (!line) return fail(line.error());
    // No line within the time left; the loop goes around and the deadline check ends it.
    if (!*line) continue;
    auto step = feed_framebuffer_line(shot, **line);
    if (!step) return fail(step.error());
    if (*step == ShotLine::end) return finish_framebuffer_shot(shot);
  }
}

Result<MirrorFrame> lan_capture(AppState& state, const DesktopSettings& settings) {
  for (const auto& base : candidate_clock_base_urls(state.link, settings.clock_url, settings.transport_mode)) {
    auto body = clock_http_get_bytes(state.link, base, "/api/v1/screen/capture.bmp", kCaptureBmpMs);
    // A failed fetch or an undecodable BMP moves on to the next address; only the generic text
    // below is reported.
    if (!body) continue;
    if (auto frame = mirror_frame_from_bmp(*body)) return frame;
  }
  return fail("HTTP capture.bmp failed");
}

}  // namespace

Result<MirrorFrame> usb_capture_framebuffer(const DeviceLinkState& link, const std::string& preferred_port) {
  return run_usb_conversation(link.usb, [&]() -> Result<MirrorFrame> {
    auto port = ensure_serial_port(link.usb, preferred_port);
    if (!port) return fail(port.error());
    return with_serial_port(link.usb, [](OpenSerialPort& open) { return read_shot(open); });
  });
}

Result<MirrorFrame> capture_screen_mirror(AppState& state, const DesktopSettings& settings) {
  const TransportMode mode = parse_transport_mode(settings.transport_mode);
  if (prefers_usb(state.link, mode, settings.preferred_usb_port)) {
    try {
      auto frame = usb_capture_framebuffer(state.link, settings.preferred_usb_port);
      // A USB failure is final only in mode usb; otherwise the LAN is tried.
      if (frame || mode == TransportMode::usb) return frame;
    } catch (const std::exception& e) {
      // In any mode but usb the exception is dropped and the LAN answers instead.
      if (mode == TransportMode::usb) return fail(std::string("shot_join_err: ") + e.what());
    }
  }
  return lan_capture(state, settings);
}

}  // namespace kh
