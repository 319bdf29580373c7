/*
 * Builds and checks self-verifying firmware images, and serves a firmware catalogue with those
 * images from a local HttpServer. The test publishes releases and chooses the catalogue text, the
 * image kind and a catalogue hook. serve reads that state under mutex_ on server threads and
 * counts requests. Images are not stored but rebuilt by make_firmware_image for each download, so
 * a cut or corrupted one fails the digest check in read_firmware_image.
 */
#include "support/firmware_fixture.h"

#include <openssl/evp.h>

#include "device_ops/firmware_catalog.h"

namespace kh::test {

namespace {

// The size of a SHA-256 digest.
constexpr std::size_t kDigestBytes = 32;
constexpr const char* kMagic = "KLVYFW\n";

// Returns the raw digest bytes, not hex.
std::string sha256(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

std::string make_firmware_image(const std::string& variant, const std::string& version, std::size_t size) {
  std::string body = kMagic + nlohmann::json{{"variant", variant}, {"version", version}}.dump() + "\n";
  // Filler cycles from 'a' to 'z' until the body plus the digest reaches `size`. With 6000, the
  // body is 5968 bytes and the image is 6000. A header longer than that gets no filler.
  for (std::size_t i = 0; body.size() + kDigestBytes < size; ++i) body += static_cast<char>('a' + i % 26);
  return body + sha256(body);
}

std::optional<std::pair<std::string, std::string>> read_firmware_image(const std::string& image) {
  // An image of at most 32 bytes leaves no body beside the digest.
  if (image.size() <= kDigestBytes) return std::nullopt;
  const std::string body = image.substr(0, image.size() - kDigestBytes);
  if (sha256(body) != image.substr(body.size()) || body.rfind(kMagic, 0) != 0) return std::nullopt;
  const std::size_t start = std::string(kMagic).size();
  // The header ends at the first newline after the magic. dump() without an indent escapes
  // newlines inside strings and writes none between fields.
  const std::size_t end = body.find('\n', start);
  if (end == std::string::npos) return std::nullopt;
  // Parsing without exceptions gives a discarded value on bad JSON, which is no object.
  auto header = nlohmann::json::parse(body.substr(start, end - start), nullptr, false);
  if (!header.is_object()) return std::nullopt;
  // A missing field gives "".
  return std::make_pair(header.value("variant", ""), header.value("version", ""));
}

std::optional<FirmwareRelease> next_minor_release(const std::string& variant, const std::string& version) {
  const FirmwareEdition* edition = find_firmware_edition(variant);
  auto current = parse_firmware_version(version);
  if (!edition || !current) return std::nullopt;
  // The major number stays, the minor number goes up by one and the patch is reset to 0.
  const std::string next = std::to_string(current->major) + "." + std::to_string(current->minor + 1) + ".0";
  return FirmwareRelease{edition->package_id, variant, edition->image_file, next};
}

// server_ is the last member, so it is built after the state serve reads and destroyed before it.
FirmwareFixture::FirmwareFixture() : server_([this](const ServedRequest& request) { return serve(request); }) {}

void FirmwareFixture::publish(const FirmwareRelease& release) {
  std::lock_guard lock(mutex_);
  releases_.push_back(release);
}

void FirmwareFixture::set_catalog_text(std::optional<std::string> text) {
  std::lock_guard lock(mutex_);
  catalog_text_ = std::move(text);
}

void FirmwareFixture::set_image_kind(FirmwareImageKind kind) {
  std::lock_guard lock(mutex_);
  kind_ = kind;
}

void FirmwareFixture::on_catalog(std::function<void(ServedResponse&)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

std::size_t FirmwareFixture::catalog_requests() const {
  std::lock_guard lock(mutex_);
  return catalog_requests_;
}

std::vector<std::string> FirmwareFixture::image_requests() const {
  std::lock_guard lock(mutex_);
  return image_requests_;
}

ServedResponse FirmwareFixture::serve(const ServedRequest& request) {
  std::unique_lock lock(mutex_);
  if (request.method == "GET" && request.target == "/manifests/firmware-catalog.json") {
    ++catalog_requests_;
    ServedResponse response{200, "application/json", ""};
    // Set text replaces the generated document entirely and need not be valid JSON.
    if (catalog_text_) {
      response.body = *catalog_text_;
    } else {
      nlohmann::json packages = nlohmann::json::array();
      for (const auto& r : releases_)
        packages.push_back({{"id", r.package_id},
                            {"version", r.version},
                            {"filename", r.filename},
                            {"downloadUrl", "/firmware/" + r.filename},
                            {"downloadAvailable", true}});
      // Every published release is listed under the one device "rz-40".
      response.body = nlohmann::json{{"devices", {{{"id", "rz-40"}, {"packages", packages}}}}}.dump();
    }
    // The hook is copied and the lock released before calling it, so the hook may call publish or
    // the setters without deadlocking on the non-recursive mutex.
    auto hook = hook_;
    lock.unlock();
    if (hook) hook(response);
    return response;
  }
  if (request.method != "GET" || request.target.rfind("/firmware/", 0) != 0)
    return ServedResponse{404, "text/plain", "not found"};
  image_requests_.push_back(request.target);
  // 10 is the length of "/firmware/". "/firmware/cut/a.bin" leaves "cut/a.bin", which becomes kind
  // cut and file "a.bin".
  std::string file = request.target.substr(10);
  FirmwareImageKind kind = kind_;
  if (file.rfind("cut/", 0) == 0) {
    kind = FirmwareImageKind::cut;
    file = file.substr(4);
  } else if (file.rfind("corrupt/", 0) == 0) {
    kind = FirmwareImageKind::corrupt;
    file = file.substr(8);
  }
  // Searched newest first, so a file name published twice serves its latest release.
  for (auto it = releases_.rbegin(); it != releases_.rend(); ++it) {
    if (it->filename != file) continue;
    std::string image = make_firmware_image(it->variant, it->version);
    // A cut image keeps its first half: 6000 bytes become 3000.
    if (kind == FirmwareImageKind::cut) image.resize(image.size() / 2);
    // Changes the middle byte by XOR, so the stored digest no longer matches.
    if (kind == FirmwareImageKind::corrupt) image[image.size() / 2] ^= 0x5A;
    return ServedResponse{200, "application/octet-stream", image};
  }
  return ServedResponse{404, "text/plain", "not found"};
}

}  // namespace kh::test
