#pragma once
// The cloud services half of the fake vendor cloud: the speech catalogue, the studio (voices,
// "vc_" clones taken only as multipart uploads, sound effects as real audio made by sox, delete),
// realtime tickets with their WebSocket, the Agora agent start and stop, and the remote agent's
// modes and runs. FakeCloud owns one and hands it every request first.
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/http_server.h"

namespace kh::test {

struct MultipartField {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> content_type;
  std::string data;
};

// Splits a multipart/form-data body by the boundary of its content type; empty when it is none.
std::vector<MultipartField> parse_multipart_fields(const std::string& content_type, const std::string& body);

// A mono 16-bit WAV tone made by sox (`rate` Hz, `seconds` long).
std::string sox_tone_wav(double seconds, int rate, double hz);

// The account a request carries, as FakeCloud resolved it.
struct FakeCaller {
  std::string email;
  std::int64_t* credits = nullptr;
};

class FakeCloudServices {
 public:
  FakeCloudServices();

  // The routes this half serves: an answer, or nothing for a route it does not know. Called with
  // the cloud's lock held.
  std::optional<ServedResponse> handle(const ServedRequest& request, const std::optional<FakeCaller>& caller);
  // The realtime WebSocket: checks the ticket of the address, then echoes.
  void serve_realtime_socket(const ServedRequest& upgrade, WebSocketConnection& connection);

  nlohmann::json catalog_reply;           // GET /api/v1/cloud/providers
  bool agora_configured = false;          // whether agora/start starts an agent
  std::optional<nlohmann::json> run_reply;  // replaces the built-in run reply when set
  std::vector<nlohmann::json> studio_voices;
  std::map<std::string, std::vector<nlohmann::json>> cloned;  // e-mail -> clones
  std::set<std::string> tickets;           // issued realtime tickets (under socket_mutex)
  std::vector<std::string> socket_tickets;  // tickets the WebSocket accepted, in order (likewise)
  std::set<std::string> agora_sessions;
  double run_clip_seconds = 0.6;

  std::mutex socket_mutex;  // the WebSocket runs without the cloud's lock

 private:
  int next_ = 1;
  std::string next_hex(std::size_t digits);
  ServedResponse run_agent(const nlohmann::json& body, const FakeCaller& caller);
};

}  // namespace kh::test
