/*
 * Fetches the vendor firmware catalogue over HTTP, checks it strictly and picks an update for the
 * connected clock. find_firmware_update maps the snapshot's fw_variant to an edition and picks the
 * catalogue origin from the clock's reported OTA address. It then fetches and parses the document
 * and hands it to choose_firmware_update. Parsing runs DuplicateWatch as the parser's callback, so
 * a repeated member that the reader uses voids the whole document instead of letting the last copy
 * win. Each failure along the way, from the fetch down to a single malformed package, gives
 * nothing rather than a partial result.
 */
#include "device_ops/firmware_catalog.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "core/json_limits.h"
#include "net/http_client.h"

namespace kh {

namespace {

using nlohmann::json;

constexpr const char* kProductionCatalogOrigin = "https://firmware.kalvory.com";
constexpr const char* kTestCatalogOrigin = "https://firmware-test.kalvory.com";
// Passed as both values of the client configuration in find_firmware_update, and the fetch runs
// inline there.
constexpr std::chrono::seconds kCatalogTimeout{8};

// The members read from each record, by where the record sits in the document.
bool listed_member(const std::string& where, const std::string& key) {
  // The paths are the ones DuplicateWatch::where builds: empty for the root object, "devices/[]"
  // for an entry of the devices array, and "devices/[]/packages/[]" for a package. Keys outside
  // these lists may repeat freely.
  if (where.empty()) return key == "devices";
  if (where == "devices/[]") return key == "id" || key == "packages";
  if (where == "devices/[]/packages/[]")
    return key == "id" || key == "version" || key == "filename" || key == "downloadUrl" ||
           key == "downloadAvailable";
  return false;
}

// Finds a listed member given twice in one object while the parser builds the document; the
// parser itself keeps only the last of duplicate keys.
struct DuplicateWatch {
  // One entry per open object or array. The root is levels[0], and its segment stays empty.
  struct Level {
    bool object = false;
    std::string segment;  // how the parent reached this level: its key, or "[]" inside an array
    std::set<std::string> keys;
    // The latest key read in this object, which names the child container that opens next.
    std::string last_key;
  };
  std::vector<Level> levels;
  bool duplicate = false;

  // Joins the segments from levels[1] onward, skipping the root's empty one. Example: inside a
  // package the stack is root, "devices", "[]", "packages", "[]", which gives
  // "devices/[]/packages/[]".
  std::string where() const {
    std::string path;
    for (std::size_t i = 1; i < levels.size(); ++i) path += (path.empty() ? "" : "/") + levels[i].segment;
    return path;
  }

  bool operator()(int, json::parse_event_t event, json& parsed) {
    switch (event) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start: {
        std::string segment;
        // A child of an object is named by the key just read, and a child of an array by "[]", so
        // all entries of one array share one path.
        if (!levels.empty()) segment = levels.back().object ? levels.back().last_key : "[]";
        levels.push_back({event == json::parse_event_t::object_start, segment, {}, {}});
        break;
      }
      case json::parse_event_t::object_end:
      case json::parse_event_t::array_end:
        if (!levels.empty()) levels.pop_back();
        break;
      case json::parse_event_t::key: {
        // A key the parser does not hand over as a string is counted as the empty key.
        const std::string key = parsed.is_string() ? parsed.get<std::string>() : std::string();
        if (!levels.empty()) {
          // insert fails only on a repeat within this same object. The same key in sibling objects
          // lands in separate sets and is no duplicate.
          if (!levels.back().keys.insert(key).second && listed_member(where(), key)) duplicate = true;
          levels.back().last_key = key;
        }
        break;
      }
      case json::parse_event_t::value:
        break;
    }
    // Always true, so the parser keeps every value. The watch only records, and
    // parse_firmware_catalog rejects the document afterwards.
    return true;
  }
};

// The pointer points into the object and lives only as long as it; nullptr means the key is
// absent.
const json* member(const json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> required_text(const json& object, const char* key) {
  const json* value = member(object, key);
  // An absent member and a non-string member both give nothing, so a number where text is expected
  // fails the record.
  if (!value || !value->is_string()) return std::nullopt;
  return value->get<std::string>();
}

std::optional<FirmwarePackage> read_package(const json& value) {
  if (!value.is_object()) return std::nullopt;
  FirmwarePackage package;
  auto id = required_text(value, "id");
  auto version = required_text(value, "version");
  auto filename = required_text(value, "filename");
  if (!id || !version || !filename) return std::nullopt;
  package.id = *id;
  package.version = *version;
  package.filename = *filename;
  // A null downloadUrl counts as absent and leaves download_url empty; any other non-string value
  // voids the package.
  if (const json* url = member(value, "downloadUrl"); url && !url->is_null()) {
    if (!url->is_string()) return std::nullopt;
    package.download_url = url->get<std::string>();
  }
  // An absent downloadAvailable keeps the default false, and choose_firmware_update skips such a
  // package.
  if (const json* available = member(value, "downloadAvailable")) {
    if (!available->is_boolean()) return std::nullopt;
    package.download_available = available->get<bool>();
  }
  return package;
}

}  // namespace

const std::array<FirmwareEdition, 8> kFirmwareEditions = {{
    {"task-lamp", "rz40-task-lamp", "kalvory-clock-task-lamp.bin"},
    {"parley-clock", "rz40-parley-clock", "kalvory-clock-parley.bin"},
    {"quillon-macro", "rz40-quillon", "kalvory-clock-quillon.bin"},
    {"marisole-recorder", "rz40-marisole", "kalvory-clock-recorder.bin"},
    {"rastovel-board", "rz40-rastovel-board", "kalvory-clock-ticker.bin"},
    {"ownkey-clock", "rz40-ownkey", "kalvory-clock-ownkey.bin"},
    {"clock-deskbridge", "rz40-deskbridge", "kalvory-clock-deskbridge.bin"},
    {"rescue-loader", "rz40-rescue-link", "kalvory-clock-rescue-link.bin"},
}};

// A linear search with an exact comparison, so a variant that differs in case or spacing finds no
// edition.
const FirmwareEdition* find_firmware_edition(std::string_view variant) {
  for (const auto& edition : kFirmwareEditions)
    if (variant == edition.variant) return &edition;
  return nullptr;
}

std::optional<SemVer> parse_firmware_version(std::string_view text) {
  // Only one leading "v" is dropped: "v1.2.3" reads as 1.2.3, while "vv1.2.3" reaches parse_semver
  // as "v1.2.3".
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return parse_semver(text);
}

std::optional<FirmwareCatalog> parse_firmware_catalog(std::string_view text) {
  DuplicateWatch watch;
  json document = parse_outside_json(text, std::ref(watch), false);
  // A parse failure shows as a discarded value. A duplicate listed member or a root that is not an
  // object also rejects the whole text.
  if (document.is_discarded() || watch.duplicate || !document.is_object()) return std::nullopt;
  const json* devices = member(document, "devices");
  if (!devices || !devices->is_array()) return std::nullopt;
  FirmwareCatalog catalog;
  for (const json& entry : *devices) {
    // A single malformed device or package rejects the entire catalogue, not just that entry.
    if (!entry.is_object()) return std::nullopt;
    auto id = required_text(entry, "id");
    const json* packages = member(entry, "packages");
    if (!id || !packages || !packages->is_array()) return std::nullopt;
    FirmwareDevice device{*id, {}};
    for (const json& value : *packages) {
      auto package = read_package(value);
      if (!package) return std::nullopt;
      device.packages.push_back(std::move(*package));
    }
    catalog.devices.push_back(std::move(device));
  }
  return catalog;
}

FirmwareCatalogOrigins firmware_catalog_origins(const std::optional<std::string>& override_origin) {
  // With an override both origins are the same address, so firmware_catalog_base returns it
  // whatever the clock reports.
  if (override_origin) return {*override_origin, *override_origin};
  return {kProductionCatalogOrigin, kTestCatalogOrigin};
}

std::string firmware_catalog_base(const std::string& ota_base_url, const FirmwareCatalogOrigins& origins) {
  std::string reported = ota_base_url;
  while (!reported.empty() && reported.back() == '/') reported.pop_back();
  if (reported == origins.test || ota_base_url.empty()) return origins.test;
  return origins.production;
}

std::optional<FirmwareUpdateOffer> choose_firmware_update(const FirmwareCatalog& catalog, const FirmwareEdition& edition,
                                                          const std::string& fw_variant, const std::string& fw_version,
                                                          const std::string& base) {
  const auto current = parse_firmware_version(fw_version);
  if (!current) return std::nullopt;
  // This is the only download path accepted. A package whose downloadUrl differs, even an absolute
  // URL to the same file, is skipped.
  const std::string download_path = std::string("/firmware/") + edition.image_file;
  const FirmwareDevice* device = nullptr;
  // Only the catalogue device with id "rz-40" is searched, whatever the edition.
  for (const auto& entry : catalog.devices)
    if (entry.id == "rz-40") {
      device = &entry;
      break;
    }
  if (!device) return std::nullopt;
  std::optional<SemVer> best;
  for (const auto& package : device->packages) {
    if (package.id != edition.package_id || package.filename != edition.image_file || !package.download_available ||
        package.download_url != download_path)
      continue;
    auto version = parse_firmware_version(package.version);
    // Skips pre-release versions and any version not strictly newer than the running one. A
    // catalogue version that does not parse skips only that package.
    if (!version || !version->pre_release.empty() || compare_semver(*version, *current) <= 0) continue;
    // With >=, a later package that compares equal replaces the earlier one. Example: running
    // 1.2.0 with packages 1.3.0, 1.1.9 and 1.3.0-rc1 gives 1.3.0, because 1.1.9 is older and the
    // rc is a pre-release.
    if (!best || compare_semver(*version, *best) >= 0) best = version;
  }
  if (!best) return std::nullopt;
  // The offered URL is the chosen base plus the fixed path, not the package's downloadUrl as such.
  // Both fw strings are echoed as the clock reported them.
  return FirmwareUpdateOffer{fw_variant, fw_version, semver_text(*best), base + download_path};
}

std::optional<FirmwareUpdateOffer> find_firmware_update(const GlintState& snapshot,
                                                        const FirmwareCatalogOrigins& origins) {
  if (!snapshot.connected) return std::nullopt;
  const FirmwareEdition* edition = find_firmware_edition(snapshot.fw_variant);
  if (!edition) return std::nullopt;
  const std::string base = firmware_catalog_base(snapshot.ota_base_url, origins);

  const HttpClientConfig client{kCatalogTimeout, kCatalogTimeout};
  HttpRequest request;
  request.url = base + kFirmwareCatalogPath;
  request.max_body_bytes = kFirmwareCatalogMaxBytes;
  auto reply = http_fetch(client, request);
  // Redirects are not followed: a 3xx answers nothing, as an error status does.
  if (!reply || (reply->status >= 300 && reply->status <= 599)) return std::nullopt;
  auto catalog = parse_firmware_catalog(reply->body);
  if (!catalog) return std::nullopt;
  return choose_firmware_update(*catalog, *edition, snapshot.fw_variant, snapshot.fw_version, base);
}

}  // namespace kh
