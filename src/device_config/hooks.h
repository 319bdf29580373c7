#pragma once
// What the configuration flows ask of subsystems built on top of them: sending the screen language
// to the clock (device operations) and the background copy to the cloud (cloud account). Their
// functions sit in the shell's `SubsystemHooks`; an empty one means the subsystem is not there.
#include <optional>
#include <string>

#include "state/device_config.h"

namespace kh {

struct ClockLanguageRequest {
  std::string ui_lang;
  std::string clock_url;
  std::string transport_mode;
  std::string preferred_usb_port;
  std::optional<std::string> wifi_ip;  // the clock's Wi-Fi address, when known
  bool is_ap = false;                  // the clock runs its own access point
};

struct CloudConfigCopy {
  std::string cloud_base_url;
  std::string cloud_api_token;
  std::optional<std::string> mac;  // the clock's MAC text, or its device id
  DeviceConfigV1 config;
};

}  // namespace kh
