#pragma once
// Writing Wi-Fi, cloud and pairing settings into the clock over USB after checking its firmware
// edition and version, and the two front-end commands that set up the clock's Wi-Fi.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/command_result.h"
#include "core/result.h"
#include "link/semver.h"

namespace kh {

struct AppState;

struct UsbProvisioningRequest {
  std::string preferred_port;  // empty: discovery
  nlohmann::json payload;      // the settings to write
  std::string kind;            // sent in the frame and echoed in the acknowledgement
  SemVer minimum_firmware;
  bool reboot = false;  // restart the clock once the settings are stored
};

inline constexpr const char* kWifiConfigKind = "WIFI_CONFIG";
inline constexpr const char* kCloudConfigKind = "CLOUD_CONFIG";
inline constexpr const char* kLocalIntercomKeyKind = "LOCAL_INTERCOM_KEY";

// One USB conversation: INFO, the firmware gate, "@@HIL:ACTION:{kind}:{Base64 JSON}@@", the
// clock's {"ok":true} acknowledgement within 1.5 s, then "@@HIL:REBOOT@@" when asked. Nothing is
// written before the gate has passed.
Result<CommandResult> run_usb_provisioning(AppState& state, const UsbProvisioningRequest& request);

// Network name of 1 to 32 bytes; password empty (an open network), 8 to 63 bytes, or 64 hex
// digits (a raw pre-shared key); neither with a NUL byte.
bool wifi_credentials_valid(std::string_view ssid, std::string_view password);

// The settings object `save_clock_wifi_config` sends: the trimmed name, the password unchanged and
// the trimmed update address, each only when not empty, and "reboot" always.
nlohmann::json clock_wifi_settings(std::string_view ssid, std::string_view password, std::string_view ota_base_url,
                                   bool reboot);

// `provision_clock_wifi_usb` (arguments `wifiSsid`, `wifiPass`, `usbPort` text or absent): the guided
// Wi-Fi set-up over USB, for the clock the snapshot shows on that port; without a port the clock is
// asked to be connected. The `CommandResult` as JSON.
Result<nlohmann::ordered_json> provision_clock_wifi_usb(AppState& state, const std::string& wifi_ssid,
                                                        const std::string& wifi_pass,
                                                        const std::optional<std::string>& usb_port);
// `save_clock_wifi_config` (arguments `wifiSsid`, `wifiPass`, `otaBaseUrl`, `reboot`): Wi-Fi
// credentials and the update address over the link the transport mode selects.
Result<nlohmann::ordered_json> save_clock_wifi_config(AppState& state, const std::string& wifi_ssid,
                                                      const std::string& wifi_pass, const std::string& ota_base_url,
                                                      bool reboot);

}  // namespace kh
