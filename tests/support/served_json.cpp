/*
 * Builds ServedResponse values for the fake JSON services and splits request targets into a path
 * and raw query values, with percent-decoding done separately by the caller.
 */
#include "support/served_json.h"

#include <cctype>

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
  // The `<=` lets a trailing piece be checked, and the first piece with a matching name wins. For
  // example, with "a=1&b", key "b" matches the piece "b" and gives "" because it has no '='.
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

std::string percent_decode(const std::string& text, bool plus_is_blank) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Both hex digits must be present and valid; a '%' near the end or followed by non-hex
    // characters is copied unchanged. For example "a%2Fb" becomes "a/b".
    if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
      out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += plus_is_blank && text[i] == '+' ? ' ' : text[i];
    }
  }
  return out;
}

}  // namespace kh::test
