#pragma once
// A fake of the whisper.cpp model repository on 127.0.0.1: serves
// "/whisper.cpp/resolve/main/{file}" from files a test registers.
#include <map>
#include <mutex>
#include <string>

#include "http_server.h"

namespace kh::test {

class FakeModelRepo {
 public:
  FakeModelRepo();

  // The base URL to put in KALVORY_MODEL_REPO_URL.
  std::string base_url() const { return server_.base_url() + "/"; }
  void put(const std::string& filename, std::string body);
  // Every request answers this status from now on (0: serve files again).
  void fail_with(int status);
  std::size_t request_count() const { return server_.requests().size(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> files_;
  int forced_status_ = 0;
  HttpServer server_;
};

// `size` bytes of deterministic content, different for each seed.
std::string model_bytes(std::size_t size, unsigned seed);

// The SHA-1 of the bytes in lower-case hex.
std::string sha1_hex(const std::string& bytes);

}  // namespace kh::test
