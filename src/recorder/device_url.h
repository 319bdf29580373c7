#pragma once
// The address of an edition device (macro keys, ticker, recorder edition): what the user typed,
// else the connected clock's LAN endpoint, else its Wi-Fi address, else the `clock_url` setting,
// reduced to a base URL "scheme://host[:port]" (recorder/web_url.h).
#include <optional>
#include <string>

#include "core/result.h"
#include "recorder/web_url.h"

namespace kh {

struct AppState;

Result<std::string> resolve_device_url(const std::optional<std::string>& device_url, const AppState& state);

}  // namespace kh
