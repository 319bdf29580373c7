#pragma once
// What the configuration flows need from subsystems built on top of them (the clock state
// snapshot, device operations, the tray, the cloud copy). Those subsystems fill these functions at
// start-up; an empty function means "not there": no clock state known, no tray, no cloud copy.
#include <functional>
#include <optional>
#include <string>

#include "device_config/device_config.h"

namespace kh {

// The part of the clock state snapshot the configuration flows read.
struct ClockFacts {
  bool connected = false;
  std::string fw_variant;  // firmware edition, e.g. "parley-clock"
  std::string fw_version;
  std::string device_mac;
  std::string wifi_ip;
  bool is_ap = false;  // the clock runs its own access point
};

struct ClockLanguageRequest {
  std::string ui_lang;
  std::string clock_url;
  std::string transport_mode;
  std::string preferred_usb_port;
  std::optional<std::string> wifi_ip;
  bool is_ap = false;
};

struct CloudConfigCopy {
  std::string cloud_base_url;
  std::string cloud_api_token;
  std::optional<std::string> mac;
  DeviceConfigV1 config;
};

struct DeviceConfigHooks {
  // A copy of the clock state snapshot (its defaults when it cannot be read).
  std::function<ClockFacts()> clock_facts;
  // Sends the screen language to the clock; returns when the clock answered or gave up.
  std::function<void(const ClockLanguageRequest&)> apply_clock_language;
  // Ticks the tray's mute item.
  std::function<void(bool muted)> set_tray_mute;
  // Relabels the tray in a new interface language and rewrites its status line.
  std::function<void(const std::string& language, const ClockFacts& clock)> relabel_tray;
  // Starts the background copy of a stored configuration to the cloud; must not wait for it.
  std::function<void(CloudConfigCopy copy)> sync_to_cloud;
};

inline ClockFacts clock_facts(const DeviceConfigHooks& hooks) { return hooks.clock_facts ? hooks.clock_facts() : ClockFacts{}; }

}  // namespace kh
