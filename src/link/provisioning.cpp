/*
 * Writes Wi-Fi and other settings to the clock, either over USB as a framed raw action or through
 * the clock's MCP and HTTP interfaces. USB provisioning runs in one serial conversation. An INFO
 * exchange opens the port and must report the parley edition at a minimum version. Then, while the
 * shared port slot is held, the settings go out as Base64 of their exact JSON in a "@@HIL:ACTION:"
 * frame. The acknowledgement's "ok" decides the result, and an optional reboot frame follows.
 * `save_clock_wifi_config` instead tries a "set_config" MCP command over USB when that is
 * preferred, then each HTTP base URL with two paths.
 */
#include "link/provisioning.h"

#include <chrono>
#include <optional>

#include "state/app_state.h"
#include "state/shared_stores.h"
#include "core/json_limits.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "link/base64.h"
#include "link/clock_http.h"
#include "link/hil_protocol.h"
#include "link/transport.h"
#include "link/usb_serial.h"
#include "core/json_record.h"

namespace kh {

namespace {

using Json = nlohmann::json;

constexpr std::string_view kParleyEdition = "parley-clock";
constexpr std::chrono::milliseconds kAckWait{1500};

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Whether the INFO object shows the parley edition at `minimum` or later.
bool firmware_gate_passes(const HilInfo& info, const SemVer& minimum) {
  // Both keys must be strings. The variant must be exactly the parley edition, and the version
  // must parse and not be older than `minimum`, so "1.0.2" passes against 1.0.2 while "1.0.1"
  // fails.
  if (!info.is_object()) return false;
  auto variant = info.find("fw_variant");
  auto version = info.find("fw_version");
  if (variant == info.end() || !variant->is_string() || variant->get<std::string>() != kParleyEdition) return false;
  if (version == info.end() || !version->is_string()) return false;
  auto parsed = parse_semver(version->get<std::string>());
  return parsed && compare_semver(*parsed, minimum) >= 0;
}

// The frame, the acknowledgement and the optional reboot, on the port the INFO exchange opened.
Result<Json> write_settings(OpenSerialPort& port, const UsbProvisioningRequest& request) {
  // The payload must serialize exactly. A kind containing a colon is refused, because the colon
  // separates the kind from the Base64 text in the frame and in the acknowledgement prefix.
  auto exact = json_record::dump_exact(request.payload);
  if (!exact) return fail("Invalid device settings");
  const std::string payload = std::move(*exact);
  if (!hil_frame_text_safe(request.kind) || request.kind.find(':') != std::string::npos)
    return fail("Invalid device settings");
  // Stale input is dropped first, so an earlier acknowledgement cannot be taken for this one.
  discard_serial_input(port);
  if (auto written = serial_write_all(port, "@@HIL:ACTION:" + request.kind + ":" + base64_encode(payload) + "@@\n");
      !written)
    return fail(written.error());

  const std::string prefix = "@@HIL_ACK:" + request.kind + ":";
  auto line = wait_for_serial_marker(port, prefix, kAckWait);
  if (!line) return fail(line.error());
  const std::string unacknowledged = "The clock did not acknowledge settings";
  // A timeout within 1.5 s, a line not ending in "@@", or one shorter than the prefix plus those
  // two characters all count as no acknowledgement.
  if (!line->has_value() || !ends_with(**line, "@@") || (*line)->size() < prefix.size() + 2) return fail(unacknowledged);
  // The text between the prefix and the closing "@@" is parsed without exceptions; a discarded
  // result counts as no acknowledgement.
  Json ack = parse_outside_json((*line)->substr(prefix.size(), (*line)->size() - prefix.size() - 2), nullptr, false);
  if (ack.is_discarded()) return fail(unacknowledged);
  auto ok = ack.is_object() ? ack.find("ok") : ack.end();
  // Only an object whose "ok" is boolean true counts as acceptance; a missing or non-boolean "ok"
  // is a rejection.
  if (ok == ack.end() || !ok->is_boolean() || !ok->get<bool>()) return fail("The clock rejected settings");

  if (request.reboot) {
    // The reboot frame is sent only after acceptance, and no reply to it is awaited.
    if (auto written = serial_write_all(port, "@@HIL:REBOOT@@\n"); !written) return fail(written.error());
  }
  return ack;
}

Result<Json> provisioning_conversation(const UsbSerialLink& usb, const UsbProvisioningRequest& request) {
  return run_usb_conversation(usb, [&]() -> Result<Json> {
    auto info = read_hil_info(usb, request.preferred_port);
    if (!info) return fail(info.error());
    if (!firmware_gate_passes(info->info, request.minimum_firmware))
      return fail("Update the connected Parley clock firmware and retry");
    std::optional<Result<Json>> outcome;
    // The write happens under the port slot's write access. If `entered` is false the slot could
    // not be taken; if the slot is empty, the port was lost after INFO.
    bool entered = usb.serial_port->write([&](SerialPortSlot& slot) {
      if (!slot) {
        outcome.emplace(fail("USB disconnected"));
        return;
      }
      outcome.emplace(write_settings(*slot, request));
    });
    if (!entered) return fail("USB port is busy");
    return std::move(*outcome);
  });
}

}  // namespace

Result<CommandResult> run_usb_provisioning(AppState& state, const UsbProvisioningRequest& request) {
  Result<Json> ack = fail("USB provisioning stopped");
  // An exception anywhere in the conversation becomes the same "stopped" failure.
  try {
    ack = provisioning_conversation(state.link.usb, request);
  } catch (...) {
    return fail("USB provisioning stopped");
  }
  if (!ack) return fail(ack.error());
  return CommandResult{true, "usb", "Settings saved on the clock", *ack};
}

bool wifi_credentials_valid(std::string_view ssid, std::string_view password) {
  // Accepts SSIDs of 1 to 32 bytes and passwords that are empty, 8 to 63 bytes, or exactly 64 hex
  // digits; a NUL byte in either is refused. For example, a 7-byte password fails.
  if (ssid.find('\0') != std::string_view::npos || password.find('\0') != std::string_view::npos) return false;
  if (ssid.empty() || ssid.size() > 32) return false;
  if (password.empty() || (password.size() >= 8 && password.size() <= 63)) return true;
  if (password.size() != 64) return false;
  for (char c : password)
    if (!is_hex_digit(c)) return false;
  return true;
}

Json clock_wifi_settings(std::string_view ssid, std::string_view password, std::string_view ota_base_url, bool reboot) {
  Json settings = Json::object();
  // Empty or all-space fields are left out, the password is kept untrimmed, and `reboot` is always
  // present.
  if (auto name = trim(ssid); !name.empty()) settings["wifi_ssid"] = name;
  if (!password.empty()) settings["wifi_pass"] = std::string(password);
  if (auto ota = trim(ota_base_url); !ota.empty()) settings["ota_base_url"] = ota;
  settings["reboot"] = reboot;
  return settings;
}

Result<nlohmann::ordered_json> provision_clock_wifi_usb(AppState& state, const std::string& wifi_ssid,
                                                        const std::string& wifi_pass,
                                                        const std::optional<std::string>& usb_port_arg) {
  const std::string usb_port = usb_port_arg.value_or("");
  if (!wifi_credentials_valid(wifi_ssid, wifi_pass)) return fail("Invalid Wi-Fi name or password length");

  auto snapshot = state.glint_state.read();
  // Needs a live USB connection on the very port the caller named, running the parley variant, so
  // an empty `usbPort` always fails here.
  bool on_usb = snapshot && snapshot->connected && starts_with(snapshot->via, "usb") && !usb_port.empty() &&
                usb_port == snapshot->usb_port && snapshot->fw_variant == kParleyEdition;
  if (!on_usb) return fail("Connect the Parley clock over USB and retry");

  // Requires firmware 1.0.2 or later and asks for a reboot once the clock accepts.
  UsbProvisioningRequest request{usb_port, Json{{"wifi_ssid", wifi_ssid}, {"wifi_pass", wifi_pass}}, kWifiConfigKind,
                                 SemVer{1, 0, 2, ""}, true};
  auto result = run_usb_provisioning(state, request);
  if (!result) return fail(result.error());
  return command_result_value(*result);
}

Result<nlohmann::ordered_json> save_clock_wifi_config(AppState& state, const std::string& wifi_ssid,
                                                      const std::string& wifi_pass, const std::string& ota_base_url,
                                                      bool reboot) {
  DesktopSettings settings = settings_snapshot(state);
  Json wifi = clock_wifi_settings(wifi_ssid, wifi_pass, ota_base_url, reboot);
  TransportMode mode = parse_transport_mode(settings.transport_mode);
  if (prefers_usb(state.link, mode, settings.preferred_usb_port)) {
    Json command = wifi;
    command["action"] = "set_config";
    // The dispatch is given "usb" rather than the configured mode, and the HTTP fallback is done
    // by the loop below.
    auto usb = dispatch_mcp_command(state.link, command, settings.clock_url, "usb", settings.preferred_usb_port);
    if (usb) return command_result_value(*usb);
    if (mode == TransportMode::usb) return fail(usb.error());
  }
  // Each candidate base is tried with the agent path first and the second path after it. The first
  // success wins; when all fail, only a fixed error text is returned.
  for (const auto& base : candidate_clock_base_urls(state.link, settings.clock_url, settings.transport_mode)) {
    for (const char* path : {"/api/v1/agent/config", "/api/config"}) {
      auto reply = clock_http_post_json(state.link, base, path, wifi, 1200);
      if (reply)
        return command_result_value(
            CommandResult{true, "http", "Wi-Fi 与 OTA Base URL 已通过 HTTP 写入并触发设备操作", *reply});
    }
  }
  return fail("HTTP /api/v1/agent/config failed");
}

}  // namespace kh
