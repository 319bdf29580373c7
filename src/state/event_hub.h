#pragma once
// Fans every event out to all open front ends: the window's web view and each browser connected
// to the bridge's events door. A door registers a sink that must not block (it hands the message
// to its own thread).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "core/events.h"

namespace kh {

struct EventHub {
  // Receives one event as compact JSON text {"event": NAME, "payload": JSON}.
  using Sink = std::function<void(const std::string& message)>;

  std::mutex mutex;
  std::map<std::uint64_t, Sink> sinks;
  std::uint64_t next_id = 1;
};

std::uint64_t add_event_sink(EventHub& hub, EventHub::Sink sink);
void remove_event_sink(EventHub& hub, std::uint64_t id);
std::size_t event_sink_count(EventHub& hub);

// The message text a door delivers for one event.
std::string event_message_text(const std::string& name, const nlohmann::ordered_json& payload);

// Sends one event to every sink; fails only for a name that is no event name or a payload that
// cannot be written as JSON.
Status publish_event(EventHub& hub, const std::string& name, const nlohmann::ordered_json& payload);

// An emitter for AppState that publishes through the hub.
EventEmitter event_hub_emitter(std::shared_ptr<EventHub> hub);

}  // namespace kh
