#pragma once
// A firmware catalogue on 127.0.0.1: "/manifests/firmware-catalog.json" and the images under
// "/firmware/". An image is a small header naming its edition and version, filler, and the
// SHA-256 of all that as its last 32 bytes. Besides the whole image the server can hand out a cut
// one (its end missing) or a corrupted one (one byte changed), also at "/firmware/cut/{file}" and
// "/firmware/corrupt/{file}".
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace kh::test {

// The image of one firmware build: "KLVYFW\n", {"variant","version"} as JSON, "\n", filler to
// `size` bytes, then the digest.
std::string make_firmware_image(const std::string& variant, const std::string& version, std::size_t size = 6000);
// The edition and version an image names, when its digest checks out.
std::optional<std::pair<std::string, std::string>> read_firmware_image(const std::string& image);

enum class FirmwareImageKind { whole, cut, corrupt };

struct FirmwareRelease {
  std::string package_id;  // "rz40-task-lamp"
  std::string variant;     // "task-lamp"
  std::string filename;    // "kalvory-clock-task-lamp.bin"
  std::string version;     // "2.5.0"
};

// The next minor build (version "2.4.1" -> "2.5.0") of the edition `variant`, under the package id
// and file name the hub looks for; nothing for an edition the hub does not know or a version that
// is no semantic version.
std::optional<FirmwareRelease> next_minor_release(const std::string& variant, const std::string& version);

class FirmwareFixture {
 public:
  FirmwareFixture();

  std::string origin() const { return server_.base_url(); }
  // Lists the release in the catalogue (device "rz-40") and serves its image.
  void publish(const FirmwareRelease& release);
  // Replaces the catalogue document with any text.
  void set_catalog_text(std::optional<std::string> text);
  // What "/firmware/{file}" hands out.
  void set_image_kind(FirmwareImageKind kind);
  // Runs before each catalogue answer (a test may change things meanwhile); may set a status.
  void on_catalog(std::function<void(ServedResponse&)> hook);
  std::size_t catalog_requests() const;
  std::vector<std::string> image_requests() const;

 private:
  ServedResponse serve(const ServedRequest& request);

  mutable std::mutex mutex_;
  std::vector<FirmwareRelease> releases_;
  std::optional<std::string> catalog_text_;
  FirmwareImageKind kind_ = FirmwareImageKind::whole;
  std::function<void(ServedResponse&)> hook_;
  std::size_t catalog_requests_ = 0;
  std::vector<std::string> image_requests_;
  HttpServer server_;
};

}  // namespace kh::test
