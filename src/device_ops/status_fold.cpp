#include "device_ops/status_fold.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include "core/text.h"

namespace kh {

const json* status_member(const json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

bool take_text(std::string& field, const json& obj, std::string_view key) {
  const json* v = status_member(obj, key);
  if (!v || !v->is_string()) return false;
  field = v->get<std::string>();
  return true;
}

bool take_flag(bool& field, const json& obj, std::string_view key) {
  const json* v = status_member(obj, key);
  if (!v || !v->is_boolean()) return false;
  field = v->get<bool>();
  return true;
}

bool take_flag(std::optional<bool>& field, const json& obj, std::string_view key) {
  bool value = false;
  if (!take_flag(value, obj, key)) return false;
  field = value;
  return true;
}

bool take_real(double& field, const json& obj, std::string_view key) {
  const json* v = status_member(obj, key);
  if (!v || !v->is_number()) return false;
  field = v->get<double>();
  return true;
}

std::optional<uint64_t> read_count(const json& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>();
  if (v.is_number_integer()) {
    const int64_t i = v.get<int64_t>();
    if (i < 0) return std::nullopt;
    return uint64_t(i);
  }
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (!(d >= 0)) return std::nullopt;  // negatives and NaN
    if (d >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
    return uint64_t(d);
  }
  return std::nullopt;
}

namespace {

template <class T>
bool take_count_as(T& field, const json& obj, std::string_view key) {
  const json* v = status_member(obj, key);
  if (!v) return false;
  auto count = read_count(*v);
  if (!count) return false;
  constexpr uint64_t max = uint64_t(std::numeric_limits<T>::max());
  field = T(*count > max ? max : *count);
  return true;
}

}  // namespace

bool take_count(uint64_t& field, const json& obj, std::string_view key) { return take_count_as(field, obj, key); }
bool take_count(uint32_t& field, const json& obj, std::string_view key) { return take_count_as(field, obj, key); }
bool take_count(int32_t& field, const json& obj, std::string_view key) { return take_count_as(field, obj, key); }

bool take_percent(uint8_t& field, const json& obj, std::string_view key) {
  const json* v = status_member(obj, key);
  if (!v) return false;
  auto count = read_count(*v);
  if (!count) return false;
  field = uint8_t(*count > 100 ? 100 : *count);
  return true;
}

bool take_mac(std::string& field, const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys) {
    const json* v = status_member(obj, key);
    if (!v || !v->is_string()) continue;
    std::string text = trim(v->get_ref<const std::string&>());
    if (text.empty()) return false;
    field = ascii_lower(text);
    return true;
  }
  return false;
}

bool take_text_else(std::string& field, const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (take_text(field, obj, key)) return true;
  return false;
}

bool take_count_else(uint64_t& field, const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (take_count(field, obj, key)) return true;
  return false;
}

bool take_flag_else(bool& field, const json& obj, std::initializer_list<std::string_view> keys) {
  for (auto key : keys)
    if (take_flag(field, obj, key)) return true;
  return false;
}

namespace {

int32_t round_to_i32(double value) {
  const double r = std::round(value);  // half away from zero
  if (r >= 2147483647.0) return std::numeric_limits<int32_t>::max();
  if (r <= -2147483648.0) return std::numeric_limits<int32_t>::min();
  return int32_t(r);
}

}  // namespace

BatteryEstimate estimate_battery(int64_t raw) {
  if (raw <= 0) return {};
  const double v = double(raw) / 4095.0 * 3100.0 * 4.0;
  BatteryEstimate out;
  out.millivolts = round_to_i32(raw >= 501 && raw <= 2199 ? v : 0.355 * v);
  const double clamped = std::min(std::max(double(out.millivolts), 3000.0), 4350.0);
  const int32_t pct = round_to_i32((clamped - 3250.0) / 950.0 * 100.0);
  out.percent = pct < 0 ? 0 : (pct > 100 ? 100 : pct);
  return out;
}

bool is_lan_challenge_text(std::string_view text) {
  if (text.size() != 32) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

}  // namespace kh
