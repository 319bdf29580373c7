// libFuzzer target for a LAN session's text messages: the reader keeps exactly the members the
// session reads of what a whole parse gives, and refuses only what is past its bounds or not a
// JSON object.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "core/json_limits.h"
#include "core/text.h"
#include "lan_realtime/lan_limits.h"
#include "lan_realtime/lan_message.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

std::size_t values_in(const nlohmann::json& j) {
  std::size_t n = 1;
  if (j.is_structured())
    for (const auto& child : j) n += values_in(child);
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const auto read = kh::read_lan_message(input);
  const nlohmann::json whole = kh::parse_outside_json(input, nullptr, false);
  // The whole parse takes a NUL byte for the end of the text; the reader refuses the text.
  const bool readable = !whole.is_discarded() && whole.is_object() && kh::to_valid_utf8(input) == input &&
                        input.find('\0') == std::string_view::npos;
  if (read) {
    check(readable && read->is_object() && values_in(whole) <= kh::kWsMessageValues);
    nlohmann::json kept = nlohmann::json::object();
    for (const auto& [name, value] : whole.items())
      if (kh::lan_message_member_read(name)) kept[name] = value;
    check(kept == *read);
  } else if (readable) {
    // Each value takes a byte at least: a short text is never past the bound.
    check(input.size() > kh::kWsMessageValues);
  }
  const std::string_view trimmed = kh::trimmed_view(input);
  check(trimmed == kh::trim(input));
  return 0;
}
