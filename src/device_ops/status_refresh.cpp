/*
 * Builds one GlintState snapshot per refresh by asking the clock over USB first, when the link and
 * settings prefer it, then over each candidate LAN base URL in turn. The first link that answers
 * fills the snapshot through the status_fold readers, in an order where later replies overwrite
 * earlier ones. In automatic mode, short LAN reads are layered onto a USB answer. refresh_now
 * checks the LAN pairing, then stores, shows and emits the result.
 */
#include "device_ops/status_refresh.h"

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "state/tray_menu.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "device_ops/clock_address.h"
#include "device_ops/session_rows.h"
#include "device_ops/status_fold.h"
#include "link/clock_http.h"
#include "link/clock_lan_channel.h"
#include "link/hil_protocol.h"
#include "link/transport.h"
#include "platform/serial_access.h"
#include "platform/serial_port.h"
#include "link/usb_serial.h"

namespace kh {
namespace {

using nlohmann::json;

// Deadlines of one refresh, in milliseconds.
constexpr std::uint64_t kStatusExchangeMs = 350;
// The reads added after a USB answer get 250/300 ms, below the 500 ms reads of the LAN-only path.
constexpr std::uint64_t kAddOnStateMs = 250;
constexpr std::uint64_t kAddOnReadMs = 300;
constexpr std::uint64_t kProbeReadMs = 500;
constexpr std::uint64_t kLanStateReadMs = 350;

struct UsbStatus {
  std::string port;
  json info;
  std::optional<json> status;
};

// One USB conversation: INFO, then "status", then "session_get" for the slots whose revision
// changed, all under the transaction lock.
Result<UsbStatus> usb_status_leg(AppState& state, const std::string& preferred_port) {
  const DeviceLinkState& link = state.link;
  return run_usb_conversation(link.usb, [&]() -> Result<UsbStatus> {
    auto info = read_hil_info(link.usb, preferred_port);
    if (!info) return fail(info.error());
    UsbStatus out{info->port, std::move(info->info), std::nullopt};
    auto status = usb_mcp_exchange(link.usb, out.port, {{"action", "status"}}, kStatusExchangeMs, false);
    if (!status) return out;  // the INFO data stand; the session cache is left as it was
    json reply = std::move(status->reply);
    // Each per-slot session_get exchange runs inside the cache's write callback; a failed one
    // hands its error to merge_session_rows.
    link.usb_session_cache->write([&](UsbSessionCache& cache) {
      merge_session_rows(cache, out.port, reply, [&](std::uint64_t slot) -> Result<json> {
        auto got = usb_mcp_exchange(link.usb, out.port, {{"action", "session_get"}, {"slot", slot}},
                                    kStatusExchangeMs, false);
        if (!got) return fail(got.error());
        return std::move(got->reply);
      });
    });
    out.status = std::move(reply);
    return out;
  });
}

void reset_session_cache(AppState& state) { state.link.usb_session_cache->set(UsbSessionCache{}); }

std::optional<json> get_json(AppState& state, const std::string& base, const std::string& path,
                             std::uint64_t deadline_ms) {
  auto reply = clock_http_get_json(state.link, base, path, deadline_ms);
  if (!reply) return std::nullopt;
  return std::move(*reply);
}

// The LAN's local-talk members: from the agent state when it carries them, else (parley-clock
// only) from the encrypted state read.
void apply_lan_local_talk(AppState& state, GlintState& s, const json& agent_state, const std::string& base) {
  // Only the presence of local_talk_lan_ready is checked, not its kind. fw_variant must already be
  // folded in, so callers apply the state and INFO records first.
  if (agent_state.is_object() && agent_state.contains("local_talk_lan_ready")) {
    apply_local_talk_fields(s, agent_state, "lan");
  } else if (s.fw_variant == "parley-clock") {
    if (auto lan = fetch_clock_lan_state(state.link, base, kLanStateReadMs)) apply_local_talk_fields(s, *lan, "lan");
  }
}

GlintState fresh_snapshot(AppState& state) {
  GlintState s;
  s.via = "none";
  s.available_usb_ports = platform::list_serial_ports(state.link.usb.discovery);
  s.pomo_phase = "FOCUS";
  s.pomo_preset_min = 25;
  s.volume = 80;
  s.counters_reported = {false, false, false};  // until a reply holds them
  return s;
}

}  // namespace

// Only a 404, 405 or 501 leads to the legacy "/api/state" read. Any other failure, or a failed
// legacy read, ends at the encrypted LAN state read, each attempt with the full deadline.
std::optional<json> fetch_agent_state(AppState& state, const std::string& base, std::uint64_t deadline_ms) {
  auto reply = clock_http_get_json(state.link, base, "/api/v1/agent/state", deadline_ms);
  if (reply) return std::move(*reply);
  const auto status = reply.error().status;
  if (status && (*status == 404 || *status == 405 || *status == 501)) {
    if (auto legacy = get_json(state, base, "/api/state", deadline_ms)) return legacy;
  }
  return fetch_clock_lan_state(state.link, base, deadline_ms);
}

GlintState refresh_device_status(AppState& state, const DesktopSettings& settings) {
  GlintState s = fresh_snapshot(state);
  const TransportMode mode = parse_transport_mode(settings.transport_mode);
  const std::string& preferred = settings.preferred_usb_port;

  if (prefers_usb(state.link, mode, preferred)) {
    std::optional<Result<UsbStatus>> leg;
    // An exception leaves leg empty, so unlike a returned error it neither resets the session
    // cache nor sets usb_access_denied_port.
    try {
      leg.emplace(usb_status_leg(state, preferred));
    } catch (const std::exception& e) {
      s.last_error = std::string("usb_task_join_err: ") + e.what();
    }
    if (leg && leg->ok()) {
      UsbStatus& usb = leg->value();
      s.connected = true;
      s.via = "usb";
      s.usb_port = usb.port;
      s.endpoint = usb.port;
      apply_info_record(s, usb.info);
      if (usb.status) apply_state_record(s, *usb.status);
      remember_clock_wifi_address(state.link, s.wifi_ip, s.is_ap);
      // The agent state is applied after the USB records, so its values overwrite theirs.
      if (mode == TransportMode::automatic && is_clock_host(s.wifi_ip, s.is_ap)) {
        const std::string base = "http://" + trim(s.wifi_ip);
        if (auto agent = fetch_agent_state(state, base, kAddOnStateMs)) {
          s.via = "usb+http";
          s.endpoint = usb.port + " \u00B7 " + base;
          apply_state_record(s, *agent);
          apply_lan_local_talk(state, s, *agent, base);
          // Recorded again because the agent state may carry a different wifi_ip.
          remember_clock_wifi_address(state.link, s.wifi_ip, s.is_ap);
          if (auto slots = get_json(state, base, "/api/system/ota-slots", kAddOnReadMs)) apply_ota_slots(s, *slots);
          if (auto gaps = get_json(state, base, "/api/status", kAddOnReadMs)) apply_status_gaps(s, *gaps);
        }
      }
      return s;
    }
    if (leg) {
      s.last_error = leg->error();
      // Kept when the LAN answers below: the port still wants access.
      s.usb_access_denied_port = platform::serial_access_denied_port(leg->error());
      reset_session_cache(state);
    }
  }

  if (mode == TransportMode::usb) {
    if (!s.connected && !s.last_error) s.last_error = kNoUsbClockText;
    return s;
  }

  // In automatic mode with a USB port present, each LAN candidate gets 500 ms instead of 800 ms.
  const std::uint64_t deadline =
      mode == TransportMode::automatic && usb_port_available(state.link.usb, preferred) ? 500 : 800;
  // The first candidate whose agent state answers wins and clears any USB error from last_error.
  for (const auto& base : candidate_clock_base_urls(state.link, settings.clock_url, settings.transport_mode)) {
    auto agent = fetch_agent_state(state, base, deadline);
    if (!agent) continue;
    s.connected = true;
    s.via = "http";
    s.endpoint = base;
    s.last_error.reset();
    apply_state_record(s, *agent);
    // INFO overwrites shared fields from the agent state, such as fw_version; its local-talk part
    // stops early because via is "http".
    if (auto info = get_json(state, base, "/api/v1/hil/info", kProbeReadMs)) apply_info_record(s, *info);
    apply_lan_local_talk(state, s, *agent, base);
    if (auto slots = get_json(state, base, "/api/system/ota-slots", kProbeReadMs)) apply_ota_slots(s, *slots);
    if (auto gaps = get_json(state, base, "/api/status", kProbeReadMs)) apply_status_gaps(s, *gaps);
    remember_clock_wifi_address(state.link, s.wifi_ip, s.is_ap);
    return s;
  }
  if (!s.connected && !s.last_error) s.last_error = kNoClockText;
  return s;
}

// The ready flag survives only when a stored pairing matches both wifi_ip and challenge; a failed
// read counts as no pairing.
void lan_pairing_still_valid(AppState& state, GlintState& snapshot) {
  const auto pairing = state.lan_pairing.read().value_or(std::nullopt);
  if (!pairing || pairing->wifi_ip != snapshot.wifi_ip || pairing->challenge != snapshot.local_talk_lan_challenge)
    snapshot.local_talk_lan_ready = false;
}

// The pairing check runs before storing and emitting, so both see the adjusted ready flag; one
// settings copy feeds the refresh and the tray language.
GlintState refresh_now(AppState& state) {
  const DesktopSettings settings = settings_snapshot(state);
  GlintState snapshot = refresh_device_status(state, settings);
  lan_pairing_still_valid(state, snapshot);
  state.glint_state.set(snapshot);
  refresh_tray_status(state, snapshot, settings.language);
  (void)emit_glint_state(state, snapshot);
  return snapshot;
}

}  // namespace kh
