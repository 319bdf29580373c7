#include "support/fake_openai.h"

namespace kh::test {

FakeOpenAi::FakeOpenAi() : server([this](const ServedRequest& r) -> ServedResponse {
  std::lock_guard lock(mutex_);
  if (r.method == "POST" && r.target == "/v1/chat/completions") return chat_;
  return ServedResponse{404, "application/json", R"({"error":{"message":"not found"}})"};
}) {
  set_chat_reply("Hello from the fake service.");
}

void FakeOpenAi::set_chat_reply(const std::string& content) {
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
