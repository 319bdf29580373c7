#pragma once
// The account's devices: the profile update, binding the clock on USB, and the background copy of
// a saved configuration to this clock's cloud device.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"

namespace kh {

struct AppState;
struct DeviceConfigV1;
struct CloudConfigCopy;

struct CloudProfileEdit {
  std::string device_id;
  std::optional<std::string> nickname;
  std::optional<std::string> avatar_id;
  std::optional<std::string> system_prompt;
  std::optional<std::string> tts_voice;
  std::optional<std::string> language;
  std::optional<std::string> prompt_key;
  std::optional<std::string> voice_key;
  std::optional<std::string> lang_key;
};

// The PATCH body of a profile edit, each value under the key the cloud uses for this device.
nlohmann::json cloud_profile_body(const CloudProfileEdit& edit);
Result<nlohmann::ordered_json> cloud_update_device_profile(AppState& state, const CloudProfileEdit& edit);

Result<nlohmann::ordered_json> bind_connected_clock(AppState& state, const std::optional<std::string>& nickname,
                                                    const std::optional<std::string>& avatar_id,
                                                    const std::optional<std::string>& expected_device_mac);

// What the bind asks of the cloud's address before it hands a credential to a cloud-intercom
// clock. Only tests of the hand-off, whose fake cloud speaks plain http, loosen it.
struct BindAddressRule {
  bool intercom_needs_https = true;
};
Result<nlohmann::ordered_json> bind_connected_clock_under(AppState& state, const std::optional<std::string>& nickname,
                                                          const std::optional<std::string>& avatar_id,
                                                          const std::optional<std::string>& expected_device_mac,
                                                          const BindAddressRule& rule);

// Writes the cloud address and the clock's credential into a cloud-intercom clock over USB
// ("CLOUD_CONFIG", firmware 1.0.4 or later), which then restarts.
Status hand_cloud_credential_to_clock(AppState& state, const std::string& usb_port, const std::string& base_url,
                                      const std::string& mac, const std::string& device_token);

// The cloud profile fields a configuration carries, with the whole document.
nlohmann::json cloud_device_payload(const DeviceConfigV1& config);
// Runs to its end on the calling thread; reports nothing.
void sync_device_config_to_cloud(const CloudConfigCopy& copy);

}  // namespace kh
