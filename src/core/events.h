#pragma once
// Events to the front end: one emitter sends {event, payload} to every open front end. Stores call
// it after a save; the application shell plugs in the real doors, tests a recorder. Payloads are
// ordered JSON so that records reach the front end with their keys in declaration order.
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "core/result.h"
#include "core/json_record.h"

namespace kh {

using EventEmitter = std::function<Status(const std::string& name, const nlohmann::ordered_json& payload)>;

// An event name is "glint://" followed by a kebab-case noun.
bool is_valid_event_name(const std::string& name);

// Keeps every event it is given, for tests and for code that wants to look at what was sent.
struct RecordedEvents {
  std::mutex mutex;
  std::vector<std::pair<std::string, nlohmann::ordered_json>> events;

  EventEmitter emitter() {
    return [this](const std::string& name, const nlohmann::ordered_json& payload) -> Status {
      if (!is_valid_event_name(name)) return fail("invalid event name: " + name);
      std::lock_guard lock(mutex);
      events.emplace_back(name, payload);
      return {};
    };
  }
  std::vector<nlohmann::json> payloads(const std::string& name) {
    std::vector<nlohmann::json> out;
    for (auto& p : ordered_payloads(name)) out.push_back(nlohmann::json::parse(json_record::dump_compact(p)));
    return out;
  }
  std::vector<nlohmann::ordered_json> ordered_payloads(const std::string& name) {
    std::lock_guard lock(mutex);
    std::vector<nlohmann::ordered_json> out;
    for (const auto& [n, p] : events)
      if (n == name) out.push_back(p);
    return out;
  }
};

inline bool is_valid_event_name(const std::string& name) {
  constexpr std::string_view prefix = "glint://";
  if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) return false;
  for (std::size_t i = prefix.size(); i < name.size(); ++i) {
    char c = name[i];
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

}  // namespace kh
