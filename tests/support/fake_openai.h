#pragma once
// An OpenAI-compatible service on 127.0.0.1: chat completions answered as the test sets them, and
// every request kept. Its base URL ends in "/v1" like the real one.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/http_server.h"

namespace kh::test {

class FakeOpenAi {
 public:
  FakeOpenAi();

  std::string base_url() const { return server.base_url() + "/v1"; }
  void set_chat_reply(const std::string& content);
  void set_chat(ServedResponse response);
  std::vector<ServedRequest> chat_requests() const;

  HttpServer server;

 private:
  mutable std::mutex mutex_;
  ServedResponse chat_;
};

}  // namespace kh::test
