/*
 * Serves a fake chat-completions endpoint and a scripted realtime WebSocket from one local
 * HttpServer. The HTTP handler and the WebSocket handler run on server threads and share the chat
 * reply, the event script and the records with the test's setters, all under mutex_.
 * serve_realtime records each upgrade it accepts and signals upgraded_, which
 * realtime_upgrades_at_least waits on. A realtime request that reaches the HTTP handler instead is
 * recorded there and answered 401.
 */
#include "support/fake_openai.h"

namespace kh::test {

FakeOpenAi::FakeOpenAi() : server([this](const ServedRequest& r) -> ServedResponse {
  std::lock_guard lock(mutex_);
  if (r.method == "POST" && r.target == "/v1/chat/completions") return chat_;
  // A prefix test, so a target that carries a query string such as "?model=gpt-realtime" still
  // matches.
  if (r.target.rfind("/v1/realtime", 0) == 0) {
    upgrades_.push_back(r);
    return ServedResponse{401, "application/json", R"({"error":{"code":"invalid_api_key"}})"};
  }
  return ServedResponse{404, "application/json", R"({"error":{"message":"not found"}})"};
}) {
  // A default reply lets a chat succeed before the test sets one.
  set_chat_reply("Hello from the fake service.");
  server.set_websocket_handler([this](const ServedRequest& r, WebSocketConnection& c) { serve_realtime(r, c); });
}

std::string FakeOpenAi::realtime_url() const {
  return "ws://127.0.0.1:" + std::to_string(server.port()) + "/v1/realtime?model=gpt-realtime";
}

void FakeOpenAi::set_realtime_events(std::vector<std::string> events, bool close_after) {
  std::lock_guard lock(mutex_);
  events_ = std::move(events);
  close_after_ = close_after;
}

void FakeOpenAi::refuse_realtime() { server.set_websocket_handler(nullptr); }

std::vector<nlohmann::json> FakeOpenAi::realtime_messages() const {
  std::lock_guard lock(mutex_);
  return realtime_messages_;
}

std::vector<ServedRequest> FakeOpenAi::realtime_upgrades() const {
  std::lock_guard lock(mutex_);
  return upgrades_;
}

std::vector<ServedRequest> FakeOpenAi::realtime_upgrades_at_least(std::size_t count) const {
  std::unique_lock lock(mutex_);
  // The predicate guards against spurious wakeups. After ten seconds the records come back as they
  // are, even if there are fewer than `count`.
  upgraded_.wait_for(lock, std::chrono::seconds(10), [&] { return upgrades_.size() >= count; });
  return upgrades_;
}

void FakeOpenAi::serve_realtime(const ServedRequest& upgrade, WebSocketConnection& connection) {
  {
    std::lock_guard lock(mutex_);
    upgrades_.push_back(upgrade);
  }
  // Notified after the lock is released, so a woken waiter can take mutex_ at once.
  upgraded_.notify_all();
  while (auto message = connection.read()) {
    // Parsing without exceptions turns bad text into a discarded value. That value is still
    // recorded, but it is no object, so it starts no reply.
    auto json = nlohmann::json::parse(*message, nullptr, false);
    std::vector<std::string> events;
    bool close_after = false;
    {
      std::lock_guard lock(mutex_);
      realtime_messages_.push_back(json);
      // `continue` leaves this block, so the lock is released before the next read. Messages of
      // any other type are only recorded.
      if (!json.is_object() || json.value("type", "") != "response.create") continue;
      // The script is copied under the lock so the frames go out without holding mutex_, and
      // setters and readers are not blocked while they are sent.
      events = events_;
      close_after = close_after_;
    }
    for (const auto& event : events) {
      // A failed send ends the session without closing the socket from this side.
      if (!connection.send_text(event)) return;
    }
    if (close_after) {
      connection.close();
      return;
    }
  }
}

void FakeOpenAi::set_chat_reply(const std::string& content) {
  // The smallest completion body: one choice at index 0 whose assistant message carries `content`.
  nlohmann::json body = {{"choices", nlohmann::json::array({{{"index", 0},
                                                             {"message", {{"content", content}, {"role", "assistant"}}}}})},
                         {"object", "chat.completion"}};
  set_chat(ServedResponse{200, "application/json", body.dump()});
}

void FakeOpenAi::set_chat(ServedResponse response) {
  std::lock_guard lock(mutex_);
  chat_ = std::move(response);
}

std::vector<ServedRequest> FakeOpenAi::chat_requests() const {
  std::vector<ServedRequest> out;
  for (auto& r : server.requests()) {
    if (r.target == "/v1/chat/completions") out.push_back(r);
  }
  return out;
}

}  // namespace kh::test
