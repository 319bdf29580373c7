/*
 * Carries out the cloud's device operations for the desktop: editing a bound device's profile,
 * binding the clock connected over USB, and pushing a changed device configuration to its cloud
 * device. Each operation takes the base URL and token from a settings snapshot, sends one JSON
 * request with the bearer token and reads the reply under kCloudReplyLimit. Profile edit and bind
 * take the sign-in count before reading the token and pass it on to the account refresh and
 * balance store that follow. For a Parley clock, binding also hands the cloud's device credential
 * to the clock over USB.
 */
#include "cloud/devices.h"

#include <fmt/core.h>

#include "state/app_state.h"
#include "cloud/account.h"
#include "cloud/clock_mac.h"
#include "cloud/conventions.h"
#include "core/builtin_characters.h"
#include "core/json_limits.h"
#include "core/language.h"
#include "core/settings_file.h"
#include "core/text.h"
#include "device_config/device_config_store.h"
#include "device_config/hooks.h"
#include "device_config/normalizer.h"
#include "link/provisioning.h"
#include "link/semver.h"
#include "core/json_record.h"

namespace kh {

namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// Compared untrimmed with the variant the clock reported; only this variant gets the credential
// handover and its stricter checks.
constexpr const char* kParleyVariant = "parley-clock";

// Empty after trimming counts as absent, so callers fall back to their defaults or leave the field
// out.
std::optional<std::string> trimmed_nonempty(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string t = trim(*text);
  if (t.empty()) return std::nullopt;
  return t;
}

// An empty key name counts as none, so the field keeps its standard name.
std::string key_or(const std::optional<std::string>& key, const char* fallback) {
  return key && !key->empty() ? *key : fallback;
}

HttpRequest json_request(const std::string& method, const std::string& url, const std::string& token, const Json& body) {
  HttpRequest request;
  request.method = method;
  request.url = url;
  request.headers = {{"Authorization", cloud_bearer(token)}, {"Content-Type", "application/json"}};
  request.body = json_record::dump_compact(body);
  return request;
}

// The reply's device: its "device" member when there is one, else the whole reply.
const Json& device_of(const Json& reply) {
  return reply.is_object() && reply.contains("device") ? reply["device"] : reply;
}

struct BindTexts {
  const char* no_clock;
  const char* other_clock;
  const char* parley_not_ready;
  const char* needs_https;
};

// Only the normalized "zh-CN" and "zh-TW" get texts of their own; every other language reads the
// English ones.
BindTexts bind_texts(const std::string& language) {
  std::string lang = normalize_app_language(language);
  if (lang == "zh-CN")
    return {"请用 USB-C 数据线连接闹钟后再绑定。", "连接的闹钟已更换，请核对设备后重试。",
            "请用 USB 连接已更新的 Parley 闹钟，再启用云端对讲。", "闹钟云端对讲需要 HTTPS 服务地址。"};
  if (lang == "zh-TW")
    return {"請用 USB-C 資料線連接鬧鐘後再綁定。", "連接的鬧鐘已更換，請核對裝置後重試。",
            "請用 USB 連接已更新的 Parley 鬧鐘，再啟用雲端對講。", "鬧鐘雲端對講需要 HTTPS 服務位址。"};
  return {"Connect your clock with a USB-C data cable before binding.",
          "The connected clock changed. Check the device and try again.",
          "Connect your updated Parley clock over USB to enable cloud intercom.",
          "Clock cloud intercom requires an HTTPS service URL."};
}

// The version as the clock reported it: one with blanks around it does not parse.
bool parley_firmware_ready(const std::string& version) {
  // For example "1.0.4" and "1.1.0" pass, while "1.0.3" and any version that does not parse fail.
  auto parsed = parse_semver(version);
  auto minimum = parse_semver("1.0.4");
  return parsed && compare_semver(*parsed, *minimum) >= 0;
}

}  // namespace

Json cloud_profile_body(const CloudProfileEdit& edit) {
  Json body = Json::object();
  if (auto v = trimmed_nonempty(edit.nickname)) body["nickname"] = *v;
  if (auto v = trimmed_nonempty(edit.avatar_id)) body["avatar_id"] = *v;
  // Unlike the other fields, a prompt that is blank after trimming is still sent, as "", so an
  // edit can clear it. For example nickname "  " with system_prompt " " gives
  // {"system_prompt":""}.
  if (edit.system_prompt) body[key_or(edit.prompt_key, "system_prompt")] = trim(*edit.system_prompt);
  if (auto v = trimmed_nonempty(edit.tts_voice)) body[key_or(edit.voice_key, "tts_voice")] = *v;
  if (auto v = trimmed_nonempty(edit.language)) body[key_or(edit.lang_key, "language")] = *v;
  return body;
}

Result<OJson> cloud_update_device_profile(AppState& state, const CloudProfileEdit& edit) {
  // Counted before the token is read: a sign-out from here on wins over what the cloud answers.
  const std::uint64_t session = cloud_session_count(state);
  DesktopSettings settings = settings_snapshot(state);
  std::string base = normalize_cloud_base_url(settings.cloud_base_url);
  std::string token = trim(settings.cloud_api_token);
  if (token.empty()) return fail("请先登录 Kalvory 云端账号");
  std::string id = trim(edit.device_id);
  if (id.empty()) return fail("缺少设备 ID");
  Json body = cloud_profile_body(edit);
  auto client = build_cloud_http_client();
  if (!client) return fail("HTTP client error: " + client.error());
  auto sent = cloud_fetch(*client, json_request("PATCH", base + "/api/v1/devices/" + encode_path_segment(id), token, body),
                          kCloudReplyLimit, "更新设备配置失败: ");
  // Transport failures come back with this call's prefix and an oversize reply with the size text
  // alone; a refused status becomes cloud_error_text's line.
  if (!sent) return Error{sent.error()};
  std::string text = cloud_body_text(*sent);
  if (!sent->success()) return fail(cloud_error_text(static_cast<std::uint16_t>(sent->status), text));
  Json reply;
  try {
    // The throwing form of the parser: a body that is not JSON lands in the catch below with the
    // parser's own message.
    reply = parse_outside_json(text);
  } catch (const Json::parse_error& e) {
    return fail(fmt::format("解析设备更新响应失败: {}", e.what()));
  }
  CloudDevice device = parse_cloud_device(device_of(reply));
  (void)fetch_cloud_account(state, base, settings.cloud_api_token, session);
  return cloud_device_json(device);
}

Result<OJson> bind_connected_clock(AppState& state, const std::optional<std::string>& nickname_arg,
                                   const std::optional<std::string>& avatar_arg,
                                   const std::optional<std::string>& expected_device_mac) {
  return bind_connected_clock_under(state, nickname_arg, avatar_arg, expected_device_mac, BindAddressRule{});
}

Result<OJson> bind_connected_clock_under(AppState& state, const std::optional<std::string>& nickname_arg,
                                         const std::optional<std::string>& avatar_arg,
                                         const std::optional<std::string>& expected_device_mac,
                                         const BindAddressRule& rule) {
  // Counted before the token is read: a sign-out from here on wins over what the cloud answers.
  const std::uint64_t session = cloud_session_count(state);
  DesktopSettings settings = settings_snapshot(state);
  std::string base = normalize_cloud_base_url(settings.cloud_base_url);
  GlintState clock = state.glint_state.read_or(GlintState{});
  BindTexts texts = bind_texts(settings.language);

  // These local checks run before the token is read, so a missing or changed clock is reported
  // even when nobody is signed in.
  auto detected = detect_connected_clock_mac(clock, state.link.usb.discovery);
  if (!detected.mac) return fail(texts.no_clock);
  if (expected_device_mac) {
    // An expected address that is no valid MAC fails as a changed clock, the same as a different
    // address.
    auto expected = normalize_mac_address(*expected_device_mac);
    if (!expected || *expected != *detected.mac) return fail(texts.other_clock);
  }
  CharacterStore characters = state.characters.read_or(CharacterStore{});

  bool parley = clock.fw_variant == kParleyVariant;
  if (parley) {
    // A Parley clock must have reported its own MAC over a USB link and run firmware 1.0.4 or
    // later; a MAC found only through the USB interface serial numbers is not enough here.
    if (!starts_with(clock.via, "usb") || clock.usb_port.empty() || clock.device_mac.empty() ||
        !parley_firmware_ready(clock.fw_version))
      return fail(texts.parley_not_ready);
    if (rule.intercom_needs_https && !starts_with(base, "https://")) return fail(texts.needs_https);
  }

  // Avatar: the argument, else the clock's own, else the active character. Nickname: the argument,
  // else the clock's name, else the stored profile's nickname for that avatar, else the built-in
  // character's.
  std::string avatar_id = trimmed_nonempty(avatar_arg).value_or(trim(clock.avatar_id));
  if (avatar_id.empty()) avatar_id = characters.active_avatar_id;
  std::string nickname = trimmed_nonempty(nickname_arg).value_or(trim(clock.avatar_name));
  if (nickname.empty()) {
    if (const auto* profile = find_character_profile(characters.profiles, avatar_id)) nickname = profile->nickname;
    else nickname = builtin_character_profile(avatar_id, settings.language).nickname;
  }

  std::string token = trim(settings.cloud_api_token);
  if (token.empty()) return fail("Please sign in to your Kalvory Cloud account before binding hardware");

  std::string fw_variant = trim(clock.fw_variant);
  std::string fw_version = trim(clock.fw_version);
  // Blank values never reach the cloud: each one falls back to a fixed default, such as "deva" for
  // the avatar or "2.4.0" when the clock reported no firmware version.
  std::string body_avatar = trim(avatar_id).empty() ? "deva" : trim(avatar_id);
  std::string body_nickname = trim(nickname).empty() ? "Kalvory Clock" : trim(nickname);
  Json body{{"device_mac", *detected.mac},
            {"sku", "rz-40-smart-clock"},
            {"fw_variant", fw_variant.empty() ? "task-lamp" : fw_variant},
            {"fw_version", fw_version.empty() ? "2.4.0" : fw_version},
            {"nickname", body_nickname},
            {"avatar_id", body_avatar}};
  // Any role other than "local" is sent as role_preset; for "local" the field is left out.
  if (std::string role = persona_role_for_character(avatar_id); role != "local") body["role_preset"] = role;

  auto client = build_cloud_http_client();
  if (!client) return fail("HTTP client error: " + client.error());
  auto sent = cloud_fetch(*client, json_request("POST", base + "/api/v1/devices/bind-direct", token, body),
                          kCloudReplyLimit, "Direct bind request failed: ");
  if (!sent) return Error{sent.error()};
  std::string text = cloud_body_text(*sent);
  if (!sent->success()) return fail(cloud_error_text(static_cast<std::uint16_t>(sent->status), text));
  Json reply;
  try {
    reply = parse_outside_json(text);
  } catch (const Json::parse_error& e) {
    return fail(fmt::format("Failed parsing bind response: {}", e.what()));
  }

  std::optional<CloudDevice> device;
  // The reply is read leniently: a missing device gives null in the result, a missing bonus or
  // balance reads as 0, and the balance comes from "credits_balance", else "balance".
  if (reply.is_object() && reply.contains("device")) device = parse_cloud_device(reply["device"]);
  std::string device_token = json_string_field(reply, "device_token").value_or("");
  std::int64_t bonus = json_i64_field(reply, "bonus_awarded").value_or(0);
  auto balance_field = json_i64_field(reply, "credits_balance");
  if (!balance_field) balance_field = json_i64_field(reply, "balance");
  std::int64_t balance = balance_field.value_or(0);
  std::string message = bonus > 0 ? fmt::format("Clock bound! First-bind bonus +{} credits awarded.", bonus)
                                  : std::string("Clock bound successfully!");

  if (parley) {
    if (device_token.empty()) return fail("The cloud did not provide a clock credential");
    // The credential goes over USB to the port the clock was found on; if that fails, the call
    // fails with that error and nothing below runs.
    if (auto handed = hand_cloud_credential_to_clock(state, clock.usb_port, base, *detected.mac, device_token); !handed)
      return fail(handed.error());
    // The credential now lives on the clock only.
    device_token.clear();
  }

  // Only a positive balance is stored, so a zero or missing one leaves the stored balance as it
  // was.
  if (balance > 0) (void)store_cloud_credits_balance(state, balance, session);
  (void)fetch_cloud_account(state, base, settings.cloud_api_token, session);

  // For a Parley clock "device_token" is the empty text, because it was cleared after the
  // handover; for other clocks it is the cloud's token.
  return OJson{{"ok", true},
               {"device", device ? cloud_device_json(*device) : OJson(nullptr)},
               {"device_token", device_token},
               {"bonus_awarded", bonus},
               {"credits_balance", balance},
               {"message", message}};
}

Status hand_cloud_credential_to_clock(AppState& state, const std::string& usb_port, const std::string& base_url,
                                      const std::string& mac, const std::string& device_token) {
  UsbProvisioningRequest request;
  request.preferred_port = usb_port;
  request.kind = kCloudConfigKind;
  // The MAC is upper-cased for the clock. The credential and base URL travel in one cloud-config
  // provisioning request with the same 1.0.4 minimum that parley_firmware_ready uses, and the
  // clock reboots afterwards.
  request.payload = Json{{"device_mac", ascii_upper(mac)}, {"cloud_base_url", base_url}, {"device_token", device_token}};
  request.minimum_firmware = *parse_semver("1.0.4");
  request.reboot = true;
  auto provisioned = run_usb_provisioning(state, request);
  if (!provisioned) return fail(provisioned.error());
  return {};
}

Json cloud_device_payload(const DeviceConfigV1& raw) {
  DeviceConfigV1 config = normalize_device_config(raw);
  Json body{{"avatar_id", config.persona.avatar_id}, {"language", config.system.ui_lang}};
  std::string role = persona_role_for_character(config.persona.avatar_id);
  // role_preset is sent only for these five roles; any other role, "local" among them, leaves it
  // out.
  for (const char* sent : {"secretary", "prankster", "mentor", "healer", "geek"})
    if (role == sent) body["role_preset"] = role;
  std::string nickname;
  // The nickname for the interface language wins over the general custom name; when both are blank
  // after trimming, the field is left out.
  if (auto it = config.persona.custom_names.find(config.system.ui_lang); it != config.persona.custom_names.end())
    nickname = trim(it->second);
  if (nickname.empty()) nickname = trim(config.persona.custom_name);
  if (!nickname.empty()) body["nickname"] = nickname;
  body["device_config"] = device_config_wire_value(config);
  return body;
}

// Reports nothing: a missing token or client, a failed or refused list request, a list that is not
// JSON, or an empty device list each ends it quietly.
void sync_device_config_to_cloud(const CloudConfigCopy& copy) {
  std::string token = trim(copy.cloud_api_token);
  if (token.empty()) return;
  std::string base = normalize_cloud_base_url(copy.cloud_base_url);
  auto client = build_cloud_http_client();
  if (!client) return;
  HttpRequest list_request;
  list_request.url = base + "/api/v1/devices";
  list_request.headers = {{"Authorization", cloud_bearer(token)}};
  auto listed = cloud_fetch(*client, list_request, kCloudReplyLimit, "");
  if (!listed || !listed->success()) return;
  // The non-throwing parse: a list body that is not JSON gives a discarded value and ends the
  // sync.
  Json list = parse_outside_json(cloud_body_text(*listed), nullptr, false);
  if (list.is_discarded()) return;
  auto devices = parse_cloud_devices(list);
  if (devices.empty()) return;

  std::optional<std::string> address;
  if (copy.mac) address = normalize_mac_address(*copy.mac);
  // The configuration's device id is read as a MAC when the copy brings none, or one that does not
  // normalize.
  if (!address) address = normalize_mac_address(copy.config.device.device_id);
  const CloudDevice* chosen = nullptr;
  if (address) {
    // Only hex digits are compared, so the colon-separated and plain upper-case forms of one
    // address match.
    std::string key = hex_digits_upper(*address);
    for (const auto& device : devices)
      if (hex_digits_upper(device.device_mac) == key) {
        chosen = &device;
        break;
      }
    // A known clock with no device of its own in the account: writing its configuration onto
    // another clock's profile would overwrite that clock's persona, so nothing is sent.
  } else if (devices.size() == 1) {
    // With no address to go by, only an account holding exactly one device gets the configuration.
    chosen = &devices.front();
  }
  if (chosen == nullptr) return;
  auto sent = cloud_fetch(*client,
                          json_request("PATCH", base + "/api/v1/devices/" + encode_path_segment(trim(chosen->id)), token,
                                       cloud_device_payload(copy.config)),
                          kCloudReplyLimit, "");
  (void)sent;  // the outcome changes nothing here
}

}  // namespace kh
