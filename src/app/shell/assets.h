#pragma once
// The front end carried inside the program: each file of its build, gzip-compressed at build time,
// looked up by its path and served with the media type its extension names. Both doors (the
// window's custom scheme and the loopback bridge) serve from this table.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh::platform {

struct EmbeddedAsset {
  std::string_view path;        // "/index.html", "/assets/index-1a2b3c.js"
  std::string_view media_type;  // "text/html; charset=utf-8"
  const unsigned char* gzip_data;
  std::size_t gzip_size;
  std::size_t size;  // uncompressed
};

// Every embedded file (generated at build time).
std::span<const EmbeddedAsset> embedded_assets();

// The asset served for a request path: "/" is the start page; a query or fragment is ignored.
const EmbeddedAsset* find_embedded_asset(std::string_view request_path);

// The file's bytes, uncompressed.
Result<std::string> inflate_asset(const EmbeddedAsset& asset);

// The media type for a file name's extension.
std::string_view media_type_for(std::string_view path);

// The page's content-security policy: only its own origin, and the bridge's events socket when
// the page is served by the bridge on `bridge_port`.
std::string content_security_policy(std::optional<std::uint16_t> bridge_port);

}  // namespace kh::platform
