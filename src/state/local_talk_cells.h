#pragma once
// The records local talk keeps between ticks and turns: the last host-state report per link, the
// local model probe cache, the conversation memory, and the tick's pairing, role and turn records.
// Each sits in its own cell; none is held across a request to the clock or a server.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/cell.h"

namespace kh {

using SteadyTime = std::chrono::steady_clock::time_point;

struct LocalTalkHostReport {
  std::string link_key;
  SteadyTime sent_at;
};

struct LocalModelProbeEntry {
  std::string probe_key;  // ollama_base_url|ollama_model|asr_locale
  SteadyTime probed_at;
  // The resolved model, or nothing when no usable model was found.
  std::optional<std::pair<std::string, std::string>> base_url_and_model;
};

struct LocalTalkMemory {
  std::string key;  // clock key / character id / ai_service
  std::vector<std::pair<std::string, std::string>> pairs;  // (user, assistant), oldest first, at most 4
};

struct LanKeyProvisioning {
  std::string mac;
  SteadyTime attempted_at;
};

struct LocalTalkRoleSent {
  std::string mac;
  std::string role;
  std::string display_name;
  SteadyTime sent_at;
};

struct LocalTalkTurnServed {
  std::string clock_key;
  std::uint64_t seq = 0;
};

struct LocalTalkCells {
  Cell<std::optional<LocalTalkHostReport>> usb_report;
  Cell<std::optional<LocalTalkHostReport>> lan_report;
  Cell<std::optional<LocalModelProbeEntry>> probe_cache;
  Cell<LocalTalkMemory> memory;
  Cell<std::optional<LanKeyProvisioning>> lan_key_provisioning;
  Cell<std::optional<LocalTalkRoleSent>> role_sent;
  Cell<std::optional<LocalTalkTurnServed>> turn_served;
};

}  // namespace kh
