#pragma once
// Fakes of the speech services on 127.0.0.1: the vendor cloud's speech endpoints
// ("/api/v1/cloud/asr", "/api/v1/cloud/tts", "/api/v1/cloud/tts/preview") and an
// OpenAI-compatible service ("/v1/audio/transcriptions", "/v1/audio/speech"). Each path answers
// its set reply (404 when none); every request is kept.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "http_server.h"

namespace kh::test {

class FakeSpeechService {
 public:
  FakeSpeechService();

  std::string base_url() const { return server_.base_url(); }
  void reply(const std::string& path, ServedResponse response);
  std::vector<ServedRequest> requests() const { return server_.requests(); }

 private:
  mutable std::mutex mutex_;
  std::map<std::string, ServedResponse> replies_;
  HttpServer server_;
};

// The parts of a multipart/form-data body: name -> (filename, content type, content).
struct FormPart {
  std::string filename;
  std::string content_type;
  std::string content;
};
std::vector<std::pair<std::string, FormPart>> parse_multipart(const std::string& content_type, const std::string& body);

}  // namespace kh::test
