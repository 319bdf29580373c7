#include "support/served_json.h"

namespace kh::test {

ServedResponse body_reply(int status, std::string body, std::map<std::string, std::string> headers) {
  ServedResponse r;
  r.status = status;
  r.body = std::move(body);
  r.headers = std::move(headers);
  return r;
}

ServedResponse json_reply(int status, const nlohmann::json& body, std::map<std::string, std::string> headers) {
  ServedResponse r;
  r.status = status;
  r.body = body.dump();
  r.headers = std::move(headers);
  return r;
}

ServedResponse error_reply(int status, const std::string& code, const std::string& message) {
  return json_reply(status, nlohmann::json{{"code", code}, {"message", message}});
}

std::string path_of(const std::string& target) { return target.substr(0, target.find('?')); }

std::string query_param(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return {};
  std::string query = target.substr(q + 1);
  std::size_t start = 0;
  while (start <= query.size()) {
    auto end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string piece = query.substr(start, end - start);
    auto eq = piece.find('=');
    if (piece.substr(0, eq) == key) return eq == std::string::npos ? "" : piece.substr(eq + 1);
    start = end + 1;
  }
  return {};
}

}  // namespace kh::test
