/*
 * Keeps one JSON configuration document for a simulated clock and answers reads and writes of it
 * through handlers installed on a SimClock, over USB MCP commands and over the LAN HTTP route. All
 * state sits in one mutex-guarded Shared block that every handler captures by shared pointer, so
 * the handlers keep working after the SimClockConfig itself is gone, as long as the simulator
 * still holds them. The chosen style decides the form of each reply. Writes merge into the stored
 * document and are recorded in order, whether refused or not.
 */
#include "support/sim_clock_config.h"

namespace kh::test {

using nlohmann::json;

struct SimClockConfig::Shared {
  mutable std::mutex mutex;
  json document;
  SimConfigStyle style = SimConfigStyle::current;
  // When set, every config_set is refused; over USB this value is the acknowledgement text, while
  // on the LAN any value gives status 500.
  std::optional<json> refusal;
  // Every config_set payload in arrival order, refused ones included; LAN bodies that fail to
  // parse are never added.
  std::vector<json> sets;

  // The stored document as older firmware reports it.
  json legacy_form() const {
    json out = json::object();
    const json& d = document;
    // Yields null when the part is missing, is not an object or lacks the key, so a key stored as
    // null also counts as absent and is left out of the output.
    auto get = [](const json& object, const char* part, const char* key) -> json {
      if (!object.contains(part) || !object[part].is_object() || !object[part].contains(key)) return nullptr;
      return object[part][key];
    };
    if (auto id = get(d, "device", "device_id"); !id.is_null()) out["device_id"] = id;
    if (auto fw = get(d, "device", "fw_id"); !fw.is_null()) out["fw_variant"] = fw;
    if (auto version = get(d, "device", "fw_version"); !version.is_null()) out["fw_version"] = version;
    json display = json::object();
    for (const char* key : {"brightness_pct", "time_24h", "tz_offset_min"})
      if (auto v = get(d, "system", key); !v.is_null()) display[key] = v;
    // display, persona and audio are always present, as empty objects when nothing maps into them,
    // while the device keys move to the top level.
    out["display"] = display;
    json persona = json::object();
    if (auto avatar = get(d, "persona", "avatar_id"); !avatar.is_null()) persona["avatar_id"] = avatar;
    // avatar_name wins over custom_name; the default document gives
    // {"avatar_id":"fox","avatar_name":""}, because its custom_name is an empty string, not null.
    if (auto name = get(d, "persona", "avatar_name"); !name.is_null()) persona["avatar_name"] = name;
    else if (auto custom = get(d, "persona", "custom_name"); !custom.is_null()) persona["avatar_name"] = custom;
    out["persona"] = persona;
    json audio = json::object();
    if (auto v = get(d, "audio", "volume_pct"); !v.is_null()) audio["volume"] = v;
    if (auto v = get(d, "audio", "muted"); !v.is_null()) audio["muted"] = v;
    if (auto v = get(d, "audio", "signature_sound"); !v.is_null()) audio["signature_sound"] = v;
    if (auto v = get(d, "audio", "play_signature_on_done"); !v.is_null()) audio["play_signature_on_complete"] = v;
    if (auto v = get(d, "audio", "play_poetic_voice_on_done"); !v.is_null()) audio["play_voice_on_complete"] = v;
    out["audio"] = audio;
    return out;
  }

  // The LAN GET form: config_line and current both report the document itself.
  json reported() const { return style == SimConfigStyle::legacy ? legacy_form() : document; }

  // What the clock's firmware does with a "config_set": the parts and keys it carries replace
  // those of the stored document, the rest stays. The hub's language sync sends only the schema
  // and system.ui_lang; a clock that dropped everything else would lose its volume and persona.
  void take(const json& payload) {
    // A non-object payload, such as the null taken from a USB command without "config", or a
    // stored document that is not an object, is replaced whole.
    if (!payload.is_object() || !document.is_object()) {
      document = payload;
      return;
    }
    for (const auto& [part, value] : payload.items()) {
      // Merges one level deep: stored system {ui_lang:"en", brightness_pct:70} with payload system
      // {ui_lang:"de"} becomes {ui_lang:"de", brightness_pct:70}. Objects nested inside a part are
      // replaced whole, and non-object parts such as schema are overwritten.
      if (value.is_object() && document.contains(part) && document[part].is_object()) {
        for (const auto& [key, field] : value.items()) document[part][key] = field;
      } else {
        document[part] = value;
      }
    }
  }
};

json SimClockConfig::default_document() {
  return {{"schema", "kalvory.device.config.v1"},
          {"device", {{"sku", "RZ-40"}, {"fw_id", "task-lamp"}, {"fw_version", "2.4.1"}, {"device_id", ""}}},
          {"system", {{"ui_lang", "en"}, {"brightness_pct", 70}, {"time_24h", true}, {"tz_offset_min", 60}}},
          {"controls", {{"knob_mode", "auto"}, {"knob_invert", false}, {"auto_expand_on_turn", true}}},
          {"persona", {{"avatar_id", "fox"}, {"custom_name", ""}, {"custom_names", json::object()}}},
          {"audio", {{"muted", false}, {"volume_pct", 55}, {"signature_sound", "zen_bowl"}}}};
}

SimClockConfig::SimClockConfig(SimClock& sim, json document) : shared_(std::make_shared<Shared>()) {
  shared_->document = std::move(document);
  // The lambdas capture this shared copy rather than this, so they stay valid after the
  // SimClockConfig is destroyed.
  auto shared = shared_;

  sim.on_serial("MCP:config_get", [shared](const SimSerialRequest& r) {
    std::lock_guard lock(shared->mutex);
    switch (shared->style) {
      case SimConfigStyle::config_line:
        // Two lines: a bare acknowledgement, then the document as Base64 on a line of its own.
        return SimReply{sim_ack(r.action, R"({"ok":true})"), sim_config_json(shared->document)};
      case SimConfigStyle::legacy:
        // Legacy firmware puts the flattened document straight into the acknowledgement, with no
        // ok wrapper.
        return SimReply{sim_ack(r.action, shared->legacy_form().dump())};
      case SimConfigStyle::current:
        break;
    }
    return SimReply{sim_ack(r.action, json({{"ok", true}, {"config", shared->document}}).dump())};
  });

  sim.on_serial("MCP:config_set", [shared](const SimSerialRequest& r) {
    std::lock_guard lock(shared->mutex);
    json payload = r.command && r.command->contains("config") ? (*r.command)["config"] : json(nullptr);
    // Recorded before the refusal check, so received_sets also shows refused payloads.
    shared->sets.push_back(payload);
    if (shared->refusal) return SimReply{sim_ack(r.action, shared->refusal->dump())};
    shared->take(payload);
    switch (shared->style) {
      case SimConfigStyle::config_line:
        return SimReply{sim_ack(r.action, R"({"ok":true})"), sim_config_json(shared->document)};
      case SimConfigStyle::legacy:
        // Legacy writes get only a bare acknowledgement; no document is echoed.
        return SimReply{sim_ack(r.action, R"({"ok":true})")};
      case SimConfigStyle::current:
        break;
    }
    return SimReply{sim_ack(r.action, json({{"ok", true}, {"config", shared->document}}).dump())};
  });

  sim.on_http("GET", "/api/v1/device/config", [shared](const ServedRequest&) {
    std::lock_guard lock(shared->mutex);
    return ServedResponse{200, "application/json", shared->reported().dump()};
  });

  sim.on_http("POST", "/api/v1/device/config", [shared](const ServedRequest& request) {
    std::lock_guard lock(shared->mutex);
    json payload;
    try {
      // Invalid JSON is answered here, before recording, so it never appears in received_sets and
      // never changes the document.
      payload = json::parse(request.body);
    } catch (const json::exception&) {
      return ServedResponse{400, "application/json", R"({"ok":false,"error":"invalid json"})"};
    }
    shared->sets.push_back(payload);
    // On the LAN a refusal ignores the content of the stored USB reply.
    if (shared->refusal) return ServedResponse{500, "application/json", R"({"ok":false,"error":"refused"})"};
    shared->take(payload);
    if (shared->style == SimConfigStyle::current)
      return ServedResponse{200, "application/json", json({{"ok", true}, {"config", shared->document}}).dump()};
    // Both config_line and legacy give a bare ok on the LAN.
    return ServedResponse{200, "application/json", R"({"ok":true})"};
  });
}

// Returns a copy taken under the lock, so later writes by the handlers do not change what the
// caller holds.
json SimClockConfig::document() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->document;
}

void SimClockConfig::set_document(json document) {
  std::lock_guard lock(shared_->mutex);
  shared_->document = std::move(document);
}

void SimClockConfig::set_style(SimConfigStyle style) {
  std::lock_guard lock(shared_->mutex);
  shared_->style = style;
}

void SimClockConfig::refuse_sets(std::optional<json> usb_reply) {
  std::lock_guard lock(shared_->mutex);
  shared_->refusal = std::move(usb_reply);
}

std::vector<json> SimClockConfig::received_sets() const {
  std::lock_guard lock(shared_->mutex);
  return shared_->sets;
}

}  // namespace kh::test
