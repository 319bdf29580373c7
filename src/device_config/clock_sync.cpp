/*
 * Reads the configuration from the clock and pushes it there. read_from_clock tries USB first when
 * preferred, then each LAN candidate, and merges what it parsed with the local copy.
 * device_config_get adds clock state, clip sizes and stamps to that read, or falls back to the
 * local copy marked "cache". push_device_config builds and size-checks the payload, sends it over
 * the same link order, and rebuilds the confirmed document from the reply. Both share
 * usb_config_exchange and the refusal test.
 */
#include "device_config/clock_sync.h"

#include <exception>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "core/clock_identity.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "device_config/clock_document.h"
#include "device_config/device_config_store.h"
#include "device_config/normalizer.h"
#include "link/hil_protocol.h"
#include "link/transport.h"
#include "link/usb_serial.h"

namespace kh {

using nlohmann::json;

namespace {

// Deadlines in milliseconds: a USB read, a LAN read, and a set over either link.
constexpr std::uint64_t kUsbConfigGetMs = 1400;
constexpr std::uint64_t kLanConfigGetMs = 1200;
constexpr std::uint64_t kConfigSetMs = 1600;

// Only an explicit "ok": false counts as a refusal. A reply without "ok", or one that is not an
// object, is treated as accepted.
bool refused(const json& reply) { return reply.is_object() && reply.contains("ok") && reply.at("ok") == false; }

// One USB conversation carrying one configuration exchange; the wait flag lets a clock that sends
// its document after the acknowledgement be heard. An unexpected failure of the conversation is
// reported with `join_prefix`.
Result<json> usb_config_exchange(AppState& state, const std::string& port, const json& command, std::uint64_t ms,
                                 const std::string& join_prefix) {
  const UsbSerialLink& usb = state.link.usb;
  try {
    // Exceptions are turned into failures carrying the caller's prefix, e.g. "usb_mcp_join_err: "
    // followed by the exception text.
    auto reply = run_usb_conversation(usb, [&] { return usb_mcp_exchange(usb, port, command, ms, true); });
    if (!reply) return Error{reply.error()};
    return std::move(reply->reply);
  } catch (const std::exception& e) {
    return fail(join_prefix + e.what());
  } catch (...) {
    return fail(join_prefix + "unknown failure");
  }
}

struct ReadFromClock {
  DeviceConfigV1 config;
  std::string via;
};

std::optional<ReadFromClock> read_from_clock(AppState& state, const DesktopSettings& settings,
                                             const DeviceConfigV1& local) {
  TransportMode mode = parse_transport_mode(settings.transport_mode);
  if (prefers_usb(state.link, mode, settings.preferred_usb_port)) {
    auto reply = usb_config_exchange(state, settings.preferred_usb_port, {{"action", "config_get"}}, kUsbConfigGetMs,
                                     "usb_mcp_join_err: ");
    // A USB reply that fails, is refused or does not parse falls through. In usb mode it ends the
    // read; in any other mode the LAN is tried.
    if (reply && !refused(*reply)) {
      if (auto read = parse_device_config_reply(*reply))
        return ReadFromClock{merge_clock_config_with_local(*read, local, *reply), "usb"};
    }
    if (mode == TransportMode::usb) return std::nullopt;
  }
  for (const auto& base : candidate_clock_base_urls(state.link, settings.clock_url, transport_mode_text(mode))) {
    auto reply = clock_http_get_json(state.link, base, kDeviceConfigPath, kLanConfigGetMs);
    // Candidates that do not answer are skipped; only an answering one stops the loop.
    if (!reply) continue;
    // The first clock that answers decides, even when its answer is no configuration.
    auto read = parse_device_config_reply(*reply);
    if (!read) return std::nullopt;
    return ReadFromClock{merge_clock_config_with_local(*read, local, *reply), "http"};
  }
  return std::nullopt;
}

}  // namespace

Result<nlohmann::ordered_json> device_config_get(AppState& state) {
  DesktopSettings settings = settings_snapshot(state);
  GlintState clock = glint_state_snapshot(state);
  auto signature_size = cached_clip_size(signature_sound_adpcm_path());
  auto voice_size = cached_clip_size(poetic_voice_adpcm_path());
  DeviceConfigV1 local = device_config_snapshot(state);
  // The MAC-derived id is used only when the clock state has a non-blank MAC.
  std::string mac_id = trim(clock.device_mac).empty() ? "" : device_id_from_mac(clock.device_mac);

  auto read = read_from_clock(state, settings, local);
  if (!read) {
    DeviceConfigV1 cached = local;
    // In the cached path, the device id is filled only when empty. The firmware edition and
    // version from the clock state replace the local ones, cut to 32 and 24 chars.
    if (cached.device.device_id.empty() && !mac_id.empty()) cached.device.device_id = mac_id;
    if (std::string edition = trim(clock.fw_variant); !edition.empty()) cached.device.fw_id = trim_to_chars(edition, 32);
    if (std::string version = trim(clock.fw_version); !version.empty())
      cached.device.fw_version = trim_to_chars(version, 24);
    if (signature_size) cached.signature_adpcm_bytes = signature_size;
    if (voice_size) cached.custom_voice_bytes = voice_size;
    cached.sync_via = "cache";
    cached.synced_from_device = false;
    cached = normalize_device_config(std::move(cached));
    (void)emit_device_config_event(state, cached);
    return device_config_json(cached);
  }

  DeviceConfigV1 d = std::move(read->config);
  bool parley = clock.fw_variant == "parley-clock";
  // The local imported chime always replaces the read one here. signature_sound is forced to
  // "custom" only when that chime exists.
  if (d.audio.signature_sound == "custom" || parley) {
    d.imported_chime = local.imported_chime;
    if (d.imported_chime) d.audio.signature_sound = "custom";
  }
  // The parley edition keeps no persona of its own worth reading back: the desktop's wins.
  if (parley) d.persona = device_config_snapshot(state).persona;
  // Unlike the cached path, a read keeps the clock's firmware fields, and the clip sizes fill in
  // only when the clock gave none.
  if (d.device.device_id.empty() && !mac_id.empty()) d.device.device_id = mac_id;
  if (!d.signature_adpcm_bytes) d.signature_adpcm_bytes = signature_size;
  if (!d.custom_voice_bytes) d.custom_voice_bytes = voice_size;
  d.sync_via = read->via;
  d.synced_from_device = true;
  // Only a clock read is stamped; the cached path keeps the local updated_at.
  d.updated_at = local_timestamp();
  d = normalize_device_config(std::move(d));
  // Saving is best effort here: the clock holds the document either way.
  (void)store_device_config(state, d, /*store_when_unsaved=*/true);
  (void)emit_device_config_event(state, d);
  return device_config_json(d);
}

Result<PushedDeviceConfig> push_device_config(AppState& state, const ClockTarget& target, const DeviceConfigV1& config) {
  // The normalised copy is both the payload source and the fallback document when the reply cannot
  // be parsed.
  DeviceConfigV1 pushed = normalize_device_config(config);
  json payload = build_device_config_payload(pushed);
  std::string text;
  try {
    // Serialising can throw; the exception text becomes the failure.
    text = json_record::dump_compact(payload);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The limit applies to the compact text, before any link is used.
  if (text.size() > kDeviceConfigWireLimit)
    return fail("Device config payload too large: " + std::to_string(text.size()) + " B (max " +
                std::to_string(kDeviceConfigWireLimit) + ")");

  // A reply that does not parse (a bare acknowledgement, say) confirms the pushed document as
  // sent.
  auto confirm = [&](const json& reply, const std::string& via) {
    auto read = parse_device_config_reply(reply);
    DeviceConfigV1 confirmed = read ? merge_requested_audio(*read, pushed, reply) : pushed;
    confirmed.sync_via = via;
    confirmed.synced_from_device = true;
    return PushedDeviceConfig{via, std::move(confirmed)};
  };

  TransportMode mode = parse_transport_mode(target.transport_mode);
  if (prefers_usb(state.link, mode, target.preferred_usb_port)) {
    auto reply = usb_config_exchange(state, target.preferred_usb_port, {{"action", "config_set"}, {"config", payload}},
                                     kConfigSetMs, "usb_config_set_join_err: ");
    if (reply && !refused(*reply)) return confirm(*reply, "usb");
    // In usb mode a link error passes through. A refusal reports the clock's "error" string, or
    // "usb_config_set_failed" when it gives none.
    if (mode == TransportMode::usb) {
      if (!reply) return Error{reply.error()};
      auto error = reply->find("error");
      return fail(error != reply->end() && error->is_string() ? error->get<std::string>() : "usb_config_set_failed");
    }
  }
  // Unlike send_clock_action, a failed LAN post is not retried on the generic MCP path.
  auto reply = post_to_clock_candidates(state.link, target.clock_url, mode, kDeviceConfigPath, payload, kConfigSetMs);
  if (!reply) return fail(reply.message());
  return confirm(*reply, "http");
}

}  // namespace kh
