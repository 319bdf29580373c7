/*
 * Sends the clock's OTA commands and guards the install of a catalogue offer. Each request goes
 * through clock_ota_request, which tries the USB MCP dispatch and falls back to a LAN POST with a
 * fixed deadline. A pull trims both inputs of ASCII and Unicode white space and checks the image
 * address. It then sends the same members as the POST body and, with "action" added, as the USB
 * command. install_firmware_update compares state snapshots around the catalogue fetch, so a clock
 * swapped or reflashed meanwhile is not told to pull an image chosen for another.
 */
#include "device_ops/firmware_update.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>

#include "state/app_state.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "device_ops/usb_transfer.h"
#include "link/transport.h"

namespace kh {

namespace {

using nlohmann::json;

// Deadlines for the LAN POST only; the USB dispatch takes none.
constexpr std::uint64_t kPullPostMs = 2000;
constexpr std::uint64_t kSwapPostMs = 1500;

// The USB leg through the MCP dispatch limited to USB, else the LAN POST with its fixed texts.
// With `refused_text`, the answer that refuses, over either link, is an error with the clock's
// text (else `refused_text`); without it the caller reads the answer itself. A refusal over USB
// is the clock's answer, never a reason to ask it again over the LAN.
Result<CommandResult> clock_ota_request(AppState& state, const DesktopSettings& settings, const json& command,
                                        const std::string& path, const json& body, std::uint64_t deadline_ms,
                                        const std::string& detail, const std::optional<std::string>& refused_text) {
  auto answer = usb_then_lan(
      state.link, settings,
      [&] { return dispatch_mcp_command(state.link, command, settings.clock_url, "usb", settings.preferred_usb_port); },
      [&]() -> Result<CommandResult> {
        auto posted = post_to_clock_candidates(state.link, settings.clock_url,
                                               parse_transport_mode(settings.transport_mode), path, body, deadline_ms);
        // The POST's own failure is replaced by a message that names only the path.
        if (!posted) return fail(fmt::format("HTTP {} failed", path));
        // A delivered POST counts as ok here, with the reply kept as data. A refusal inside that
        // reply is judged afterwards, by refusal_as_error or by the caller.
        return CommandResult{true, "http", detail, std::move(*posted)};
      });
  return refused_text ? refusal_as_error(std::move(answer), *refused_text) : answer;
}

// Unicode white space at both ends: the ASCII blanks and the multi-byte spaces of UTF-8.
std::string trim_unicode(const std::string& text) {
  static const char* const kSpaces[] = {"\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
                                        "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
                                        "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                        "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  std::string out = text;
  bool changed = true;
  // Loops until a pass changes nothing, because removing one kind of space can expose another
  // behind it, such as an ASCII blank after a multi-byte space.
  while (changed) {
    changed = false;
    std::string trimmed = trim(out);
    if (trimmed != out) {
      out = std::move(trimmed);
      changed = true;
    }
    // Each listed sequence is removed at most once per end in a pass; repeats are caught by the
    // next pass.
    for (const char* space : kSpaces) {
      if (starts_with(out, space)) {
        out.erase(0, std::string_view(space).size());
        changed = true;
      }
      if (ends_with(out, space)) {
        out.erase(out.size() - std::string_view(space).size());
        changed = true;
      }
    }
  }
  return out;
}

Result<CommandResult> send_ota_pull(AppState& state, const DesktopSettings& settings, const std::string& variant,
                                    const std::string& url, const std::optional<std::string>& refused_text) {
  const std::string trimmed_variant = trim_unicode(variant);
  const std::string trimmed_url = trim_unicode(url);
  // The check runs on the trimmed address, so surrounding blanks are no reason to refuse. A blank
  // address passes and is then left out.
  if (!firmware_image_url_acceptable(trimmed_url)) return fail(fmt::format("Invalid firmware image URL: {}", trimmed_url));
  json members = json::object();
  if (!trimmed_variant.empty()) members["variant"] = trimmed_variant;
  // Blank fields are omitted rather than sent empty.
  if (!trimmed_url.empty()) members["url"] = trimmed_url;
  // The POST body keeps only the two fields, while the USB command carries them plus the action.
  json command = members;
  command["action"] = "ota_pull";
  // The success detail shows the variant as given, before trimming.
  return clock_ota_request(state, settings, command, "/api/system/ota-pull", members, kPullPostMs,
                           fmt::format("已下发云端拉取指令: {}", variant), refused_text);
}

bool same_clock_firmware(const GlintState& s, const std::string& variant, const std::string& current_version) {
  return s.fw_variant == variant && s.fw_version == current_version;
}

}  // namespace

FirmwareCatalogOrigins firmware_catalog_origins(const AppState& state) {
  return firmware_catalog_origins(state.firmware_catalog_origin);
}

bool firmware_image_url_acceptable(const std::string& url) {
  // An empty address passes; send_ota_pull then omits the url member.
  if (url.empty()) return true;
  const std::string lower = ascii_lower(url);
  std::size_t host_start = 0;
  // host_start is the length of the matched scheme prefix, found on a lower-cased copy so the
  // scheme may be in any case.
  if (starts_with(lower, "http://")) host_start = 7;
  else if (starts_with(lower, "https://")) host_start = 8;
  else return false;
  if (host_start >= url.size() || url[host_start] == '/') return false;
  // A space, a control byte or DEL anywhere in the URL rejects it. Bytes above 0x7F pass.
  return std::none_of(url.begin(), url.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte <= 0x20 || byte == 0x7F;
  });
}

Result<CommandResult> request_ota_pull(AppState& state, const DesktopSettings& settings, const std::string& variant,
                                       const std::string& url) {
  // A clock's refusal becomes an error carrying the clock's text, or "ota_pull_failed" when it
  // gives none.
  return send_ota_pull(state, settings, variant, url, "ota_pull_failed");
}

std::optional<FirmwareUpdateOffer> check_firmware_update(AppState& state) {
  return find_firmware_update(glint_state_snapshot(state), firmware_catalog_origins(state));
}

Result<CommandResult> install_firmware_update(AppState& state, const std::string& variant,
                                              const std::string& current_version, const std::string& version) {
  const GlintState before = glint_state_snapshot(state);
  // The first snapshot must still show the firmware the caller saw, or nothing is fetched.
  if (!same_clock_firmware(before, variant, current_version))
    return fail("The connected firmware changed. Check for an update again.");
  // The fetch may take seconds; the clock can be swapped or updated meanwhile.
  auto offer = find_firmware_update(before, firmware_catalog_origins(state));
  // The version must equal the one the caller agreed to, so a release published since then is not
  // installed in its place.
  if (!offer || offer->version != version) return fail("This firmware update is no longer available.");
  const GlintState after = glint_state_snapshot(state);
  // Checked against the first snapshot: a different MAC or USB port means another device, even
  // with the same firmware.
  if (!after.connected || !same_clock_firmware(after, variant, current_version) ||
      after.device_mac != before.device_mac || after.usb_port != before.usb_port)
    return fail("The connected device changed. Check for an update again.");

  // The install has its own text for a clock that refuses.
  auto pulled = send_ota_pull(state, settings_snapshot(state), offer->variant, offer->url, std::nullopt);
  // Transport errors pass through with their own text.
  if (!pulled) return pulled;
  const bool refused = pulled->data && reply_refused(*pulled->data);
  // A failed result and a refusal in the reply's data give the same message.
  if (!pulled->ok || refused) return fail("The device did not accept the firmware update.");
  return pulled;
}

Result<CommandResult> ota_swap_slot(AppState& state, const DesktopSettings& settings) {
  return clock_ota_request(state, settings, {{"action", "ota_swap"}}, "/api/system/ota-swap", json::object(),
                           kSwapPostMs, "双槽位 FAST SWAP 已触发，闹钟正在重启切换", "ota_swap_failed");
}

}  // namespace kh
