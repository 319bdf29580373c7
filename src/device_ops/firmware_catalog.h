#pragma once
// The firmware editions the hub knows, the vendor's firmware catalogue, and the rule that picks
// an update for the connected clock. The hub never downloads an image itself: it only tells the
// clock which address to pull.
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/glint_state.h"
#include "link/semver.h"

namespace kh {

struct FirmwareEdition {
  const char* variant;     // what the clock reports as `fw_variant`
  const char* package_id;  // the package id in the catalogue
  const char* image_file;
};

extern const std::array<FirmwareEdition, 8> kFirmwareEditions;
const FirmwareEdition* find_firmware_edition(std::string_view variant);  // exact match

// A version text with at most one leading lower-case "v" removed, read as a semantic version.
std::optional<SemVer> parse_firmware_version(std::string_view text);

struct FirmwarePackage {
  std::string id;
  std::string version;
  std::string filename;
  std::optional<std::string> download_url;
  bool download_available = false;
};

struct FirmwareDevice {
  std::string id;
  std::vector<FirmwarePackage> packages;
};

struct FirmwareCatalog {
  std::vector<FirmwareDevice> devices;
};

// The catalogue document; nothing when it is not JSON, misses a required member, has a member of
// the wrong type, or gives one of the members read here twice in one object.
std::optional<FirmwareCatalog> parse_firmware_catalog(std::string_view text);

inline constexpr const char* kFirmwareCatalogPath = "/manifests/firmware-catalog.json";
inline constexpr std::size_t kFirmwareCatalogMaxBytes = 1048576;

// Where catalogues come from: the vendor's production and test origins, or for one run of the hub
// a single origin given on the command line (tests and trials with the simulated clock).
struct FirmwareCatalogOrigins {
  std::string production;
  std::string test;
};
FirmwareCatalogOrigins firmware_catalog_origins(const std::optional<std::string>& override_origin);

// The test origin for a clock that reports it (trailing "/" ignored) or reports none; the
// production origin for any other address.
std::string firmware_catalog_base(const std::string& ota_base_url, const FirmwareCatalogOrigins& origins);

struct FirmwareUpdateOffer {
  std::string variant;          // as the clock reported it
  std::string current_version;  // as the clock reported it
  std::string version;          // the offered version, printed without "v"
  std::string url;              // the image address the clock is told to pull
};

// The newest released package of the clock's edition that is newer than what it runs; of equal
// precedence the later one in the catalogue.
std::optional<FirmwareUpdateOffer> choose_firmware_update(const FirmwareCatalog& catalog, const FirmwareEdition& edition,
                                                          const std::string& fw_variant, const std::string& fw_version,
                                                          const std::string& base);

// The whole look-up for a clock state snapshot: not connected, an unknown edition, an unusable
// version, a failed fetch or an invalid catalogue all give nothing.
std::optional<FirmwareUpdateOffer> find_firmware_update(const GlintState& snapshot,
                                                        const FirmwareCatalogOrigins& origins);

}  // namespace kh
