#pragma once
// The simulated clock's configuration document: "config_get" and "config_set" over USB (MCP
// commands) and GET/POST "/api/v1/device/config" on the LAN. The clock keeps whatever payload it
// was last given and answers in one of the forms real firmware uses.
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

#include "support/sim_clock.h"

namespace kh::test {

enum class SimConfigStyle {
  current,      // {"ok":true,"config":{...}} in the acknowledgement (USB), the document itself (LAN GET)
  config_line,  // USB: a bare {"ok":true} acknowledgement, then the document on a "@@CONFIG_JSON:" line
  legacy,       // older firmware: flat keys ("fw_variant", "display", "volume", "avatar_name", ...)
};

class SimClockConfig {
 public:
  // Installs the handlers on `sim`, which must outlive this object's use by the hub.
  explicit SimClockConfig(SimClock& sim, nlohmann::json document = default_document());

  // What a fresh clock reports: the current form of a few settings.
  static nlohmann::json default_document();

  nlohmann::json document() const;
  void set_document(nlohmann::json document);
  void set_style(SimConfigStyle style);
  // The clock refuses "config_set": over USB with this acknowledgement (e.g. {"ok":false}), on the
  // LAN with status 500. Nothing resets it but another call.
  void refuse_sets(std::optional<nlohmann::json> usb_reply);
  // Every payload the clock was sent, in order.
  std::vector<nlohmann::json> received_sets() const;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kh::test
