#pragma once
// Fakes for whole LAN voice turns: the local model server and a voice on 127.0.0.1, and reading a
// session's messages off a raw connection.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lan_server_fixture.h"
#include "support/http_server.h"

namespace kh::lan_test {

// An OpenAI-compatible chat endpoint standing in for the local model server, answering `reply`.
struct FakeChat {
  explicit FakeChat(std::string reply)
      : server([reply](const ::kh::test::ServedRequest& r) -> ::kh::test::ServedResponse {
          if (r.target != "/v1/chat/completions") return {404, "application/json", "{}"};
          return {200, "application/json", nlohmann::json{{"choices", {{{"message", {{"content", reply}}}}}}}.dump()};
        }) {}
  ::kh::test::HttpServer server;
};

// A voice whose n-th request (with `and_later`, every request from the n-th on) waits until the
// test opens the gate.
struct GatedVoice {
  explicit GatedVoice(int gated_request, std::string wav, bool and_later = false)
      : server([this, gated_request, wav, and_later](const ::kh::test::ServedRequest&) -> ::kh::test::ServedResponse {
          std::unique_lock lock(mutex);
          ++count;
          changed.notify_all();
          if (count == gated_request || (and_later && count > gated_request)) {
            reached = true;
            changed.wait(lock, [this] { return open; });
          }
          return {200, "audio/wav", wav};
        }) {}
  ~GatedVoice() { release(); }
  void wait_until_reached() {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this] { return reached; });
  }
  void release() {
    std::lock_guard lock(mutex);
    open = true;
    changed.notify_all();
  }
  // Waits until `n` requests have come in.
  void wait_for_requests(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [this, n] { return count >= n; });
  }
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;
  bool reached = false, open = false;
  ::kh::test::HttpServer server;
};

inline std::string settings_for(const FakeChat& chat, const GatedVoice& voice) {
  return nlohmann::json{{"local_brain_target", "ollama"},
              {"ollama_base_url", chat.server.base_url()},
              {"ollama_model", "qwen-test"},
              {"openai_tts_base_url", voice.server.base_url()}}
      .dump();
}

// Reads frames until the text message that satisfies `last`; every message in order.
inline std::vector<nlohmann::json> read_until(RawConnection& c, const std::function<bool(const nlohmann::json&)>& last) {
  std::vector<nlohmann::json> out;
  for (;;) {
    auto f = read_server_frame(c);
    if (!f) {
      ADD_FAILURE() << "the session ended early";
      return out;
    }
    if (f->opcode == 2) {
      out.push_back(nlohmann::json{{"binary", f->payload.size()}});
      continue;
    }
    out.push_back(nlohmann::json::parse(f->payload));
    if (last(out.back())) return out;
  }
}

inline bool is_tts(const nlohmann::json& m, const char* state) { return m.value("type", "") == "tts" && m.value("state", "") == state; }

inline std::unique_ptr<RawConnection> open_session(unsigned short port) {
  auto c = std::make_unique<RawConnection>(port);
  c->send(upgrade_request());
  c->read_head();
  return c;
}

}  // namespace kh::lan_test
