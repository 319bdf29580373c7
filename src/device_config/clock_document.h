#pragma once
// The configuration document as the clock takes and gives it: the payload pushed to the clock
// (with the keys older firmware reads), and the reader of the clock's configuration replies, old
// flat forms included, with the reconciliation against the local copy.
#include <nlohmann/json.hpp>
#include <string>

#include "core/result.h"
#include "state/device_config.h"

namespace kh {

// Whether the clock may speak at all under this (normalised) document; older firmware reads it.
bool payload_speaking_flag(const DeviceAudioConfigV1& audio);

// The clock payload of the normalised copy of `config`: the wire parts, a legacy "display" copy of
// the system part, the display name as "avatar_name" and "custom_name", the legacy audio names, and
// the companion keys only when a companion mode is set. No bookkeeping.
nlohmann::json build_device_config_payload(const DeviceConfigV1& config);

// The object of a reply that holds the configuration: "config", else "device_config", else the
// reply itself.
const nlohmann::json& select_config_object(const nlohmann::json& reply);

// Any configuration reply of the clock as a normalised document. Errors: "Device config response
// is not a JSON object", "Response missing kalvory.device.config.v1 fields", "Invalid DeviceConfigV1
// JSON: {}".
Result<DeviceConfigV1> parse_device_config_reply(const nlohmann::json& reply);

// The document read from the clock with the local audio choices the reply did not carry; an older
// clock that only reports its on/off flags keeps the done rule it read when its flags differ from
// the local ones.
DeviceConfigV1 merge_clock_config_with_local(const DeviceConfigV1& read, const DeviceConfigV1& local,
                                             const nlohmann::json& reply);

}  // namespace kh
