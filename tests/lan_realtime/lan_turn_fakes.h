#pragma once
// Fakes for whole LAN voice turns: the local model server and a voice on 127.0.0.1, and reading a
// session's messages off a raw connection.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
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

// A service whose first `held` requests to `target` (every request, without one) wait until the
// test releases them, then get `body`; later ones get it at once, other targets a 404.
struct HeldService {
  explicit HeldService(std::string body, int held = std::numeric_limits<int>::max(), std::string target = "")
      : server([this, body, held, target](const ::kh::test::ServedRequest& r) -> ::kh::test::ServedResponse {
          if (!target.empty() && r.target != target) return {404, "application/json", "{}"};
          std::unique_lock lock(mutex);
          ++asked;
          changed.notify_all();
          if (asked <= held) changed.wait(lock, [this] { return released; });
          return {200, "application/json", body};
        }) {}
  ~HeldService() { release(); }
  // True once `n` requests have come (false after a patience no machine needs).
  bool wait_for_requests(int n) {
    std::unique_lock lock(mutex);
    return changed.wait_for(lock, std::chrono::seconds(60), [&] { return asked >= n; });
  }
  void release() {
    std::lock_guard lock(mutex);
    released = true;
    changed.notify_all();
  }
  int requests() {
    std::lock_guard lock(mutex);
    return asked;
  }
  std::mutex mutex;
  std::condition_variable changed;
  int asked = 0;
  bool released = false;
  ::kh::test::HttpServer server;
};

// A local model server that answers "Thought it over." once released.
struct HeldModel : HeldService {
  HeldModel()
      : HeldService(nlohmann::json{{"choices", {{{"message", {{"content", "Thought it over."}}}}}}}.dump(),
                    std::numeric_limits<int>::max(), "/v1/chat/completions") {}
};

// A recogniser that hears "hello there"; its first `held` requests wait until released.
struct HeldRecogniser : HeldService {
  explicit HeldRecogniser(int held = std::numeric_limits<int>::max()) : HeldService(R"({"text":"hello there"})", held) {}
};

// Lets the recogniser's held requests go as the test ends, however it ends: declared after the
// server, so that the hub waiting on them stops without waiting out their deadlines.
struct ReleasedAtEnd {
  HeldService& recogniser;
  ~ReleasedAtEnd() { recogniser.release(); }
};

// Sends a recording of 0.1 s and stops listening: the session's audio turn asks for recognition.
inline void record_a_turn(RawConnection& c) {
  c.send(client_frame(1, R"({"type":"listen","state":"start"})"));
  c.send(client_frame(2, std::string(3200, '\x01')));
  c.send(client_frame(1, R"({"type":"listen","state":"stop"})"));
}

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

// Reads the session's messages up to its "stt": true when it heard the recogniser's "hello there".
inline bool heard_hello(RawConnection& c) {
  auto heard = read_until(c, [](const nlohmann::json& m) { return m.value("type", "") == "stt"; });
  return !heard.empty() && heard.back()["text"] == "hello there";
}

}  // namespace kh::lan_test
