#pragma once
// How the clock's four status replies fill the clock state snapshot: the INFO object, the status
// object (MCP "status" over USB, the agent state over the LAN), the A/B slot report and the
// "/api/status" gaps. Each member has a kind; a member that is absent or of another kind leaves
// the field alone, and later members overwrite earlier ones. Nothing here fails or talks to the
// clock.
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "state/glint_state.h"

namespace kh {

// The member `key` of `obj` when `obj` is an object holding it; nullptr otherwise.
const nlohmann::json* status_member(const nlohmann::json& obj, std::string_view key);

// The reading kinds. Each returns true when it replaced the field.
bool take_text(std::string& field, const nlohmann::json& obj, std::string_view key);
bool take_flag(bool& field, const nlohmann::json& obj, std::string_view key);
bool take_flag(std::optional<bool>& field, const nlohmann::json& obj, std::string_view key);
bool take_real(double& field, const nlohmann::json& obj, std::string_view key);
// Counts: integers of 0 or more, or fractions of 0 or more truncated toward zero; too large
// saturates at the field's maximum. Negative numbers and other kinds are not taken.
bool take_count(uint64_t& field, const nlohmann::json& obj, std::string_view key);
bool take_count(uint32_t& field, const nlohmann::json& obj, std::string_view key);
bool take_count(int32_t& field, const nlohmann::json& obj, std::string_view key);
// A count capped at 100 (the speaker volume).
bool take_percent(uint8_t& field, const nlohmann::json& obj, std::string_view key);
// The first of `keys` that holds a string decides: when it is not blank it replaces the field,
// trimmed and with ASCII capitals lowered; when it is blank the field stays.
bool take_mac(std::string& field, const nlohmann::json& obj, std::initializer_list<std::string_view> keys);
// "A, else B": the first key whose member is of the field's kind.
bool take_text_else(std::string& field, const nlohmann::json& obj, std::initializer_list<std::string_view> keys);
bool take_count_else(uint64_t& field, const nlohmann::json& obj, std::initializer_list<std::string_view> keys);
bool take_flag_else(bool& field, const nlohmann::json& obj, std::initializer_list<std::string_view> keys);

std::optional<uint64_t> read_count(const nlohmann::json& value);

// The battery estimate from the 12-bit reading of the battery divider.
struct BatteryEstimate {
  int32_t millivolts = 0;
  int32_t percent = 0;
};
BatteryEstimate estimate_battery(int64_t raw);

// Exactly 32 lower-case hexadecimal digits: the form of the clock's LAN challenge.
bool is_lan_challenge_text(std::string_view text);

// ---- Folding into the clock state snapshot.

// The local-talk members, from the INFO object's "extra" ("usb") or the LAN state ("lan"). Within
// one refresh the first link that reports a running turn owns the turn's fields.
void apply_local_talk_fields(GlintState& s, const nlohmann::json& reply, std::string_view label);

// The INFO object ("@@HIL_INFO:" over USB, "/api/v1/hil/info" over the LAN).
void apply_info_record(GlintState& s, const nlohmann::json& info);

// The status object.
void apply_state_record(GlintState& s, const nlohmann::json& status);

// One session row from an element of a "sessions" array; an element that is not an object gives
// a row of defaults.
GlintSession session_row_from_json(const nlohmann::json& element);

// The A/B slot report ("/api/system/ota-slots").
void apply_ota_slots(GlintState& s, const nlohmann::json& slots);

// "/api/status": fills only fields that are still empty.
void apply_status_gaps(GlintState& s, const nlohmann::json& gaps);

}  // namespace kh
