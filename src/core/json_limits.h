#pragma once
// Every JSON text that comes from outside the hub (a LAN peer, the clock, a cloud or model service,
// a hook or settings file, the page) is read through here, so that one nesting limit holds
// everywhere. Copying, comparing and writing a JSON value recurse once per level: a peer's few
// hundred kilobytes of "[[[[" would otherwise end the program on its stack.
#include <cstddef>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kh {

inline constexpr std::size_t kJsonDepthLimit = 64;

// The offset of the first bracket that opens a level past kJsonDepthLimit, if the text has one.
// Brackets inside strings do not count; text that is not JSON at all is left to the parser.
std::optional<std::size_t> json_too_deep_at(std::string_view text);

// Parses outside JSON text like J::parse, and refuses text nested past the limit as malformed:
// J::parse_error when exceptions are allowed, a discarded value when not.
template <class J = nlohmann::json>
J parse_outside_json(std::string_view text, typename J::parser_callback_t callback = nullptr,
                     bool allow_exceptions = true) {
  if (auto at = json_too_deep_at(text)) {
    if (!allow_exceptions) return J(J::value_t::discarded);
    throw J::parse_error::create(101, *at + 1,
                                 "syntax error: nesting exceeds " + std::to_string(kJsonDepthLimit) + " levels",
                                 nullptr);
  }
  return J::parse(text, std::move(callback), allow_exceptions);
}

// The same without exceptions: a discarded value for malformed or too deeply nested text.
template <class J = nlohmann::json>
J parse_outside_json_or_discarded(std::string_view text, typename J::parser_callback_t callback = nullptr) {
  return parse_outside_json<J>(text, std::move(callback), false);
}

}  // namespace kh
