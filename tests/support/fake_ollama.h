#pragma once
// A local model server on 127.0.0.1 speaking the part of the Ollama API the hub uses: "tags",
// "show" and "chat", and the OpenAI-compatible "/v1/chat/completions". What it answers is set by the
// test; every request is kept.
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/http_server.h"

namespace kh::test {

class FakeOllama {
 public:
  FakeOllama();
  // The server stops before the replies its handler reads go.
  ~FakeOllama() { server.stop(); }

  std::string base_url() const { return server.base_url(); }
  // Installs models of a positive size under these names.
  void install(const std::vector<std::string>& names);
  void set_tags(ServedResponse response);
  void set_show(ServedResponse response);
  // The assistant's content for every chat; or a whole response.
  void set_chat_reply(const std::string& content);
  void set_chat(ServedResponse response);
  // The OpenAI-compatible endpoint; set_chat_reply sets its content too.
  void set_compat_chat(ServedResponse response);
  std::vector<ServedRequest> requests(const std::string& path) const;

  HttpServer server;

 private:
  mutable std::mutex mutex_;
  ServedResponse tags_;
  ServedResponse show_;
  ServedResponse chat_;
  ServedResponse compat_chat_;
};

}  // namespace kh::test
