/*
 * Keeps the registered sinks under one mutex and delivers each event to all of them as a single
 * message text built once. Ids come from a counter, so removing a sink needs only the id that
 * add_event_sink returned.
 */
#include "state/event_hub.h"

#include <vector>

#include "core/json_record.h"

namespace kh {

std::uint64_t add_event_sink(EventHub& hub, EventHub::Sink sink) {
  std::lock_guard lock(hub.mutex);
  // Ids start at 1 and are never reused while the hub lives.
  std::uint64_t id = hub.next_id++;
  hub.sinks.emplace(id, std::move(sink));
  return id;
}

void remove_event_sink(EventHub& hub, std::uint64_t id) {
  std::lock_guard lock(hub.mutex);
  hub.sinks.erase(id);
}

std::size_t event_sink_count(EventHub& hub) {
  std::lock_guard lock(hub.mutex);
  return hub.sinks.size();
}

std::string event_message_text(const std::string& name, const nlohmann::ordered_json& payload) {
  nlohmann::ordered_json message = nlohmann::ordered_json::object();
  message["event"] = name;
  message["payload"] = payload;
  return json_record::dump_compact(message);
}

Status publish_event(EventHub& hub, const std::string& name, const nlohmann::ordered_json& payload) {
  if (!is_valid_event_name(name)) return fail("invalid event name: " + name);
  std::string message;
  try {
    // Writing the JSON can throw, for example on text that is not valid UTF-8, and that error
    // becomes the returned failure.
    message = event_message_text(name, payload);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  std::vector<EventHub::Sink> sinks;
  {
    std::lock_guard lock(hub.mutex);
    // The sinks are copied under the lock and called after it is released. A sink may therefore
    // add or remove sinks without deadlock, and a sink removed in the meantime still gets this
    // message.
    for (const auto& [id, sink] : hub.sinks) sinks.push_back(sink);
  }
  for (const auto& sink : sinks) sink(message);
  return {};
}

EventEmitter event_hub_emitter(std::shared_ptr<EventHub> hub) {
  // The emitter shares ownership of the hub, so the hub stays alive for as long as the emitter is
  // held.
  return [hub = std::move(hub)](const std::string& name, const nlohmann::ordered_json& payload) {
    return publish_event(*hub, name, payload);
  };
}

}  // namespace kh
