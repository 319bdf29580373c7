#pragma once
// The firmware update requests to the clock: the guarded install of an offered update, a pull of
// any edition started by hand, and the switch to the other A/B slot. The clock downloads,
// verifies and reports progress in its slot report; the hub only starts it.
#include <optional>
#include <string>

#include "core/command_result.h"
#include "core/result.h"
#include "core/settings.h"
#include "device_ops/firmware_catalog.h"

namespace kh {

struct AppState;

// The catalogue origins of this run (the command-line override, else the vendor's).
FirmwareCatalogOrigins firmware_catalog_origins(const AppState& state);

// A blank address, or an absolute http:// or https:// URL with a host and without blanks or
// control characters.
bool firmware_image_url_acceptable(const std::string& url);

// Tells the clock to pull an image: {"action":"ota_pull"} with the trimmed "variant" and "url"
// when not blank, over USB when preferred, else POST "/api/system/ota-pull". An address that is
// not acceptable: "Invalid firmware image URL: {}", nothing sent.
Result<CommandResult> request_ota_pull(AppState& state, const DesktopSettings& settings, const std::string& variant,
                                       const std::string& url);

// The offer for the clock as the snapshot now shows it, or nothing.
std::optional<FirmwareUpdateOffer> check_firmware_update(AppState& state);

// Re-checks the clock and the catalogue before and after the fetch, then starts the pull; the
// clock must not refuse it.
Result<CommandResult> install_firmware_update(AppState& state, const std::string& variant,
                                              const std::string& current_version, const std::string& version);

Result<CommandResult> ota_swap_slot(AppState& state, const DesktopSettings& settings);

}  // namespace kh
