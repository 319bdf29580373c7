/*
 * Fakes a local chat-model server with canned replies for the tag list, the model details, native
 * chat and the compatible chat-completions route, each replaceable at run time under one mutex.
 * The constructor installs an empty model list, a completion-only capability reply and a default
 * chat text. set_chat_reply writes the same text into both chat formats. Requests are recorded by
 * the server and can be filtered by exact target.
 */
#include "support/fake_ollama.h"

namespace kh::test {

FakeOllama::FakeOllama() : server([this](const ServedRequest& r) -> ServedResponse {
  std::lock_guard lock(mutex_);
  // Targets are matched exactly and the method is ignored for the first three routes; only the
  // compatible route requires POST.
  if (r.target == "/api/tags") return tags_;
  if (r.target == "/api/show") return show_;
  if (r.target == "/api/chat") return chat_;
  if (r.method == "POST" && r.target == "/v1/chat/completions") return compat_chat_;
  return ServedResponse{404, "application/json", R"({"error":"not found"})"};
}) {
  // These setters lock mutex_ themselves, so they are called here outside the handler's lock.
  install({});
  set_show(ServedResponse{200, "application/json", R"({"capabilities":["completion"]})"});
  set_chat_reply("Hello from the local model.");
}

void FakeOllama::install(const std::vector<std::string>& names) {
  nlohmann::json models = nlohmann::json::array();
  // Every installed model reports the same fixed size.
  for (const auto& name : names) models.push_back({{"name", name}, {"size", 4683087332LL}});
  set_tags(ServedResponse{200, "application/json", nlohmann::json{{"models", models}}.dump()});
}

void FakeOllama::set_tags(ServedResponse response) {
  std::lock_guard lock(mutex_);
  tags_ = std::move(response);
}

void FakeOllama::set_show(ServedResponse response) {
  std::lock_guard lock(mutex_);
  show_ = std::move(response);
}

// Both chat routes are set, so a client using either format gets the same content.
void FakeOllama::set_chat_reply(const std::string& content) {
  nlohmann::json body = {{"done", true}, {"message", {{"content", content}, {"role", "assistant"}}}};
  set_chat(ServedResponse{200, "application/json", body.dump()});
  nlohmann::json compat = {
      {"choices", nlohmann::json::array({{{"index", 0}, {"message", {{"content", content}, {"role", "assistant"}}}}})}};
  set_compat_chat(ServedResponse{200, "application/json", compat.dump()});
}

void FakeOllama::set_compat_chat(ServedResponse response) {
  std::lock_guard lock(mutex_);
  compat_chat_ = std::move(response);
}

void FakeOllama::set_chat(ServedResponse response) {
  std::lock_guard lock(mutex_);
  chat_ = std::move(response);
}

std::vector<ServedRequest> FakeOllama::requests(const std::string& path) const {
  std::vector<ServedRequest> out;
  for (auto& r : server.requests()) {
    // Exact match on the target, so a request with a query string is left out.
    if (r.target == path) out.push_back(r);
  }
  return out;
}

}  // namespace kh::test
