#pragma once
// Pictures on the clock's screen: a rich card (308x148) and the "custom" companion's avatar
// (88x88), both PackBits16-coded by the front end, sent in one LAN request or as a chunked USB
// transfer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/command_result.h"
#include "core/result.h"
#include "core/settings.h"
#include "state/link_state.h"

namespace kh {

struct AppState;

struct RichCardArgs {
  std::vector<std::uint8_t> rle_bytes;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::string title_fallback;  // sent as a notify when the clock cannot begin a card
};

struct CustomAvatarArgs {
  std::vector<std::uint8_t> rle_bytes;
  std::string avatar_name;
  std::optional<std::string> greeting;
  std::optional<std::string> png_b64;
  std::optional<std::string> tts_voice;
  std::optional<std::uint32_t> tts_rate;
};

// The card's content sequence number: Unix seconds, 1 before 1970.
std::uint64_t card_content_seq();

Result<CommandResult> push_rich_card(AppState& state, const RichCardArgs& args);
// Records the companion in the character store (written and announced first), uploads the
// picture, and only after a successful upload tells the clock to use the "custom" persona.
Result<CommandResult> upload_custom_avatar(AppState& state, const CustomAvatarArgs& args);

// The USB legs, each one USB conversation.
Result<CommandResult> usb_push_rich_card(const DeviceLinkState& link, const std::string& port, const std::string& rle,
                                         const std::string& title_fallback, std::uint64_t content_seq,
                                         std::uint32_t width, std::uint32_t height);
Result<CommandResult> usb_push_avatar(const DeviceLinkState& link, const std::string& port, const std::string& rle,
                                      const std::string& avatar_name);

// The "X-Avatar-Name" header value: the name when every byte is printable ASCII, else "custom"
// (a line break would start a header of its own).
std::string avatar_name_header(const std::string& name);

}  // namespace kh
