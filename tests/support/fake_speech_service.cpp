/*
 * Answers each request with the reply set for its path, with the query string ignored, and parses
 * multipart form bodies so tests can inspect uploads. The server's handler and reply() share
 * replies_ under mutex_.
 */
#include "fake_speech_service.h"

namespace kh::test {

FakeSpeechService::FakeSpeechService()
    : server_([this](const ServedRequest& request) {
        std::lock_guard lock(mutex_);
        // With no '?' the find gives npos and the whole target is kept. "/v1/audio/speech?x=1"
        // becomes "/v1/audio/speech".
        const std::string path = request.target.substr(0, request.target.find('?'));
        auto it = replies_.find(path);
        if (it == replies_.end()) return ServedResponse{404, "text/plain", "no such endpoint"};
        return it->second;
      }) {}

void FakeSpeechService::reply(const std::string& path, ServedResponse response) {
  std::lock_guard lock(mutex_);
  replies_[path] = std::move(response);
}

namespace {
// With an empty key, gives the header's value; otherwise gives the quoted parameter `key="..."`
// from that header's line. Gives "" when either is absent. Example: for 'Content-Disposition:
// form-data; name="file"; filename="a.wav"', key "filename" gives "a.wav".
std::string header_value(const std::string& headers, const std::string& name, const std::string& key) {
  const auto line_at = headers.find(name);
  if (line_at == std::string::npos) return "";
  const auto line_end = headers.find("\r\n", line_at);
  const std::string line = headers.substr(line_at, line_end - line_at);
  // Drops one space after the colon: "Content-Type: audio/wav" gives "audio/wav".
  if (key.empty()) return line.substr(line.find(':') + 1 + (line[line.find(':') + 1] == ' ' ? 1 : 0));
  const auto at = line.find(key + "=\"");
  if (at == std::string::npos) return "";
  const auto start = at + key.size() + 2;
  return line.substr(start, line.find('"', start) - start);
}
}  // namespace

std::vector<std::pair<std::string, FormPart>> parse_multipart(const std::string& content_type, const std::string& body) {
  std::vector<std::pair<std::string, FormPart>> parts;
  const auto b = content_type.find("boundary=");
  if (b == std::string::npos) return parts;
  // 9 is the length of "boundary=". Boundary "XYZ" gives the delimiter "--XYZ".
  const std::string delimiter = "--" + content_type.substr(b + 9);
  std::size_t at = body.find(delimiter);
  while (at != std::string::npos) {
    at += delimiter.size();
    // A delimiter followed by "--" closes the body.
    if (body.compare(at, 2, "--") == 0) break;
    at += 2;  // CRLF
    const auto head_end = body.find("\r\n\r\n", at);
    const std::string head = body.substr(at, head_end - at);
    // A part's content ends at the CRLF before the next delimiter, so that CRLF is not part of the
    // content.
    const auto next = body.find("\r\n" + delimiter, head_end);
    FormPart part{header_value(head, "Content-Disposition", "filename"), header_value(head, "Content-Type", ""),
                  body.substr(head_end + 4, next - head_end - 4)};
    parts.emplace_back(header_value(head, "Content-Disposition", "name"), std::move(part));
    // Adding 2 steps over that CRLF, so the next pass starts exactly on the delimiter.
    at = next == std::string::npos ? next : next + 2;
  }
  return parts;
}

}  // namespace kh::test
