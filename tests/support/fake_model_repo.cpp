/*
 * Serves registered files under one download prefix from an in-process HTTP server, with a switch
 * that makes every request answer a fixed status. put and fail_with change state under the same
 * mutex the handler takes. model_bytes and sha1_hex give a test reproducible payloads and the
 * digests to check them against.
 */
#include "fake_model_repo.h"

#include <fmt/format.h>
#include <openssl/sha.h>

namespace kh::test {

// mutex_ and files_ are declared before server_, so they exist before the server can call this
// handler.
FakeModelRepo::FakeModelRepo()
    : server_([this](const ServedRequest& request) {
        std::lock_guard lock(mutex_);
        // A forced status wins over everything, including files that exist.
        if (forced_status_ != 0) return ServedResponse{forced_status_, "text/plain", "nope"};
        const std::string prefix = "/whisper.cpp/resolve/main/";
        if (request.method == "GET" && request.target.starts_with(prefix)) {
          // The file name is the rest of the target as sent, so a query string would be part of
          // the key and miss.
          auto it = files_.find(request.target.substr(prefix.size()));
          if (it != files_.end()) return ServedResponse{200, "application/octet-stream", it->second};
        }
        return ServedResponse{404, "text/plain", "Entry not found"};
      }) {}

void FakeModelRepo::put(const std::string& filename, std::string body) {
  std::lock_guard lock(mutex_);
  files_[filename] = std::move(body);
}

void FakeModelRepo::fail_with(int status) {
  std::lock_guard lock(mutex_);
  forced_status_ = status;
}

std::string model_bytes(std::size_t size, unsigned seed) {
  std::string out(size, '\0');
  // Each seed starts a different state; each byte is bits 16 to 23 of the state after a
  // multiply-and-add step.
  unsigned state = seed * 2654435761u + 1;
  for (auto& c : out) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 16);
  }
  return out;
}

std::string sha1_hex(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
  std::string out;
  // A 20-byte digest gives 40 lower-case hex characters.
  for (unsigned char b : digest) out += fmt::format("{:02x}", b);
  return out;
}

}  // namespace kh::test
