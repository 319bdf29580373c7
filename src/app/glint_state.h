#pragma once
// The snapshot of the connected clock as the front end sees it. These are the fields the device
// link reads; the status refresh fills them.
#include <string>

namespace kh {

struct GlintState {
  bool connected = false;
  std::string via;       // "usb", "http" or "usb+http"
  std::string usb_port;
  std::string fw_variant;
  std::string fw_version;
  std::string wifi_ip;
  bool is_ap = false;
  bool local_talk_lan_ready = false;
  bool local_talk_lan_ws = false;
  std::string local_talk_lan_challenge;  // 32 lower-case hex digits, else empty
  std::string device_mac;
};

}  // namespace kh
