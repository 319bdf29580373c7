/*
 * Serves the embedded front end. The build-generated table is searched linearly by request path,
 * and a found entry is inflated from gzip on demand. Helpers give the media type from the
 * extension and build the page's content-security policy, which widens connect-src to the bridge's
 * WebSocket when a port is given.
 */
#include "app/shell/assets.h"

#include <zlib.h>

#include <array>
#include <utility>

namespace kh::platform {

// Generated at build time from the front end's build (embedded_assets.cpp).
extern const EmbeddedAsset kEmbeddedAssets[];
extern const std::size_t kEmbeddedAssetCount;

std::span<const EmbeddedAsset> embedded_assets() { return {kEmbeddedAssets, kEmbeddedAssetCount}; }

const EmbeddedAsset* find_embedded_asset(std::string_view request_path) {
  // The path ends at the first '?' or '#', so '/app.js?v=2' matches '/app.js'; an empty path or
  // '/' becomes '/index.html'.
  std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
  if (path.empty() || path == "/") path = "/index.html";
  for (const auto& asset : embedded_assets())
    if (asset.path == path) return &asset;
  return nullptr;
}

Result<std::string> inflate_asset(const EmbeddedAsset& asset) {
  std::string out(asset.size, '\0');
  z_stream zs{};
  // Adding 16 to MAX_WBITS makes zlib expect a gzip header and trailer, not a bare zlib stream.
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) return fail("inflateInit2 failed");
  zs.next_in = const_cast<Bytef*>(asset.gzip_data);
  zs.avail_in = static_cast<uInt>(asset.gzip_size);
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  // The buffer is sized to the recorded uncompressed size, so one Z_FINISH call must end the
  // stream; output that would overrun the buffer or stop short is reported as corrupt.
  int rc = inflate(&zs, Z_FINISH);
  inflateEnd(&zs);
  if (rc != Z_STREAM_END || zs.total_out != asset.size) return fail("corrupt embedded asset " + std::string(asset.path));
  return out;
}

std::string_view media_type_for(std::string_view path) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 14> types{{
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".ico", "image/x-icon"},
      {".wav", "audio/wav"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".webmanifest", "application/manifest+json"},
  }};
  // Suffixes are tried in table order and the first match wins; for example, 'app.min.js' gets
  // text/javascript, and a name with no listed extension falls through to octet-stream.
  for (const auto& [ext, type] : types)
    if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return type;
  return "application/octet-stream";
}

std::string content_security_policy(std::optional<std::uint16_t> bridge_port) {
  std::string connect = "'self'";
  if (bridge_port) {
    std::string port = std::to_string(*bridge_port);
    connect += " ws://127.0.0.1:" + port + " ws://localhost:" + port;
  }
  return "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' data: blob:; "
         "media-src 'self' data: blob:; font-src 'self'; connect-src " +
         connect + "; base-uri 'none'; form-action 'none'; frame-ancestors 'none'";
}

}  // namespace kh::platform
