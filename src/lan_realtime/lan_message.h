#pragma once
// Reading a LAN session's text messages. A message is one JSON object with a few members; a peer
// may send 16 MiB of anything instead, so the reader keeps only the members the session reads and
// stops at the first value past a small bound, before any of it costs memory or time.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

namespace kh {

// The top-level members a session reads from any message (others are skipped unread).
bool lan_message_member_read(std::string_view name);

// The message as an object of only the members the session reads, or nothing when the payload is
// not valid UTF-8, holds a NUL byte, is not one JSON object, is nested past kJsonDepthLimit or
// holds more than kWsMessageValues values (every value counts, skipped ones too).
std::optional<nlohmann::json> read_lan_message(std::string_view payload);

// The part of `text` that `trim` keeps, without a copy (a chunk of audio may be megabytes).
std::string_view trimmed_view(std::string_view text);

}  // namespace kh
