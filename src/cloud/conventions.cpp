#include "cloud/conventions.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>

#include "core/settings.h"
#include "core/text.h"

namespace kh {

namespace {

// A text member as it is, a number as its decimal text; anything else gives nothing.
std::optional<std::string> string_member(const nlohmann::json& value, const char* key) {
  if (!value.is_object()) return std::nullopt;
  auto it = value.find(key);
  if (it == value.end()) return std::nullopt;
  if (it->is_string()) return it->get<std::string>();
  if (it->is_number()) {
    std::string text = it->dump();  // floats keep a point or an exponent: 3.0, 2.5, 1e+21
    if (auto plus = text.find("e+"); plus != std::string::npos) text.erase(plus + 1, 1);
    return text;
  }
  return std::nullopt;
}

// The first of the keys that is present, even when its text is empty.
std::optional<std::string> first_member(const nlohmann::json& value, std::initializer_list<const char*> keys) {
  for (const char* key : keys)
    if (auto text = string_member(value, key)) return text;
  return std::nullopt;
}

}  // namespace

std::string normalize_cloud_base_url(std::string_view url) {
  std::string text = trim(url);
  while (!text.empty() && text.back() == '/') text.pop_back();
  if (text.empty()) return kDefaultCloudBaseUrl;
  if (text.starts_with("http://") || text.starts_with("https://")) return text;
  return "https://" + text;
}

std::string cloud_error_text(std::uint16_t status, std::string_view body) {
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (!parsed.is_discarded()) {
    const std::string code = trim(first_member(parsed, {"code", "error_code", "error"}).value_or(""));
    const std::string message = trim(first_member(parsed, {"message", "detail", "error"}).value_or(""));
    if (!message.empty()) {
      if (code.empty() || message.find(code) != std::string::npos) return fmt::format("HTTP {}: {}", status, message);
      return fmt::format("HTTP {} [{}]: {}", status, code, message);
    }
    if (!code.empty()) return fmt::format("HTTP {}: {}", status, code);
  }
  const std::string whole = trim(body);
  if (!whole.empty()) return fmt::format("HTTP {}: {}", status, whole);
  return fmt::format("HTTP {}", status);
}

}  // namespace kh
