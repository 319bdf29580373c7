#pragma once
// The front end's narrow, authenticated proxy to the cloud studio (voices, voice cloning, sound
// effects): only paths under "/api/v1/cloud/", three methods, a JSON or multipart body; audio
// replies come back as clock clips, JSON replies with the credit headers folded in.
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "core/json_record.h"
#include "core/result.h"
#include "net/http_client.h"

namespace kh {

struct AppState;

struct CloudStudioRequest {
  std::string method = "GET";
  std::string path = "/api/v1/cloud/voices";
  std::optional<std::string> base_url;
  std::optional<std::string> auth_token;
  std::optional<nlohmann::json> json_body;
  std::optional<std::string> multipart_file_b64;
  std::optional<std::string> multipart_file_name;
  std::optional<std::string> multipart_mime;
  std::optional<std::map<std::string, std::string>> multipart_fields;

  static const json_record::RecordLayout<CloudStudioRequest>& record_layout();
};

// The clock clip cap of a studio audio reply (0xFFF8 samples, about 4.1 s).
inline constexpr std::size_t kStudioClipMaxSamples = 65528;
inline constexpr std::chrono::seconds kStudioTimeout{45};

// "Unsupported cloud studio API path: {}" unless the trimmed path is a plain studio path.
Status check_studio_path(std::string_view trimmed_path);

// A credit header: visible ASCII or tabs only, trimmed, a signed 64-bit decimal with an optional
// sign; nothing otherwise.
std::optional<std::int64_t> credit_header_value(const std::optional<std::string>& raw);
// "x-provider": visible ASCII or tabs, trimmed, nothing when empty.
std::optional<std::string> provider_header_value(const std::optional<std::string>& raw);
// "content-type": visible ASCII or tabs, else "application/json"; lower-cased, not trimmed.
std::string content_type_value(const std::optional<std::string>& raw);

// The whole command; stores a reported balance on success.
Result<nlohmann::ordered_json> cloud_studio_request(AppState& state, const CloudStudioRequest& req);

}  // namespace kh
