// The LAN server's HTTP side through raw sockets: routing, CORS, refused origins, the head limits,
// upload lengths, WAV in multipart bodies and the transcription answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "state/app_state.h"
#include "lan_server_fixture.h"

namespace kh {
namespace {

using lan_test::http_exchange;
using lan_test::RawConnection;
using nlohmann::json;

// Every answer in RoutesAndStatusLines, refusals included, is expected to carry this list.
constexpr const char* kCorsMethods = "GET, POST, OPTIONS";

// Builds a raw HTTP/1.1 request. Each entry in headers must end with its own CRLF, and the added
// CRLF ends the head before the body.
std::string request(const std::string& method, const std::string& target, const std::string& headers = "",
                    const std::string& body = "") {
  return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + headers + "\r\n" + body;
}

class LanRouter : public ::testing::Test {
 protected:
  lan_test::LanServerFixture server;
};

TEST_F(LanRouter, RoutesAndStatusLines) {
  struct Case {
    std::string method, target, headers;
    std::string status;
    std::string body;  // empty: not checked
  };
  const std::string not_found = R"({"ok":false,"error":"not_found"})";
  const std::string upgrade_required = R"({"ok":false,"error":"websocket_upgrade_required"})";
  // The method is matched case-insensitively (get is served), while the path is matched exactly: a
  // trailing slash, an upper-case segment or a wrong method gives 404, and the query is ignored.
  // OPTIONS answers 204 on any path. The realtime path answers 426 unless the request is a
  // complete upgrade, so a lone Upgrade header is refused, and so is a wrong Upgrade value sent
  // with a key.
  for (const auto& c : std::vector<Case>{
           {"OPTIONS", "/anything", "", "HTTP/1.1 204 No Content", ""},
           {"OPTIONS", "/api/v1/realtime/ws", "", "HTTP/1.1 204 No Content", ""},
           {"get", "/api/v1/lan/status?x=1", "", "HTTP/1.1 200 OK", ""},
           {"GET", "/api/v1/lan/status/", "", "HTTP/1.1 404 Not Found", not_found},
           {"GET", "/API/v1/lan/status", "", "HTTP/1.1 404 Not Found", not_found},
           {"POST", "/api/v1/lan/status", "", "HTTP/1.1 404 Not Found", not_found},
           {"POST", "/api/v1/realtime/ws", "", "HTTP/1.1 426 Upgrade Required", upgrade_required},
           {"GET", "/api/v1/realtime/ws", "Upgrade: websocket\r\n", "HTTP/1.1 426 Upgrade Required", upgrade_required},
           {"GET", "/api/v1/realtime/ws", "Upgrade: h2c\r\nSec-WebSocket-Key: abc\r\n", "HTTP/1.1 426 Upgrade Required",
            upgrade_required},
           {"DELETE", "/v1/audio/transcriptions", "", "HTTP/1.1 404 Not Found", not_found},
       }) {
    auto a = http_exchange(server.port(), request(c.method, c.target, c.headers));
    SCOPED_TRACE(c.method + " " + c.target);
    EXPECT_EQ(a.status_line, c.status);
    EXPECT_FALSE(a.header("Access-Control-Allow-Origin"));  // no Origin sent: no allow-origin line
    EXPECT_EQ(a.header("Access-Control-Allow-Methods"), kCorsMethods);
    EXPECT_EQ(a.header("Access-Control-Allow-Private-Network"), "true");
    EXPECT_EQ(a.header("Vary"), "Origin");
    EXPECT_EQ(a.header("Connection"), "close");
    // Preflight answers carry an explicit zero length and no body. All others carry JSON with a
    // length matching the body.
    if (c.status == "HTTP/1.1 204 No Content") {
      EXPECT_EQ(a.header("Content-Length"), "0");
      EXPECT_EQ(a.body, "");
    } else {
      EXPECT_EQ(a.header("Content-Type"), "application/json");
      EXPECT_EQ(a.header("Content-Length"), std::to_string(a.body.size()));
    }
    if (!c.body.empty()) EXPECT_EQ(a.body, c.body);
  }
}

TEST_F(LanRouter, OnlyTheHubsOwnOriginsAreServed) {
  const std::string bridge = "http://127.0.0.1:" + std::to_string(server.hub().port());
  for (const std::string& origin : {std::string("kalvory://app"), bridge,
                                    "http://localhost:" + std::to_string(server.hub().port())}) {
    auto a = http_exchange(server.port(), request("OPTIONS", "/api/v1/notes/list", "Origin: " + origin + "\r\n"));
    EXPECT_EQ(a.status_line, "HTTP/1.1 204 No Content") << origin;
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), origin);
  }
  // Refused origins are a LAN address, a foreign site, the literal null origin and even the LAN
  // server's own port, since only the hub's port counts.
  for (const std::string& origin :
       {std::string("http://192.168.1.20:5173"), std::string("https://evil.example"), std::string("null"),
        "http://127.0.0.1:" + std::to_string(server.port())}) {
    // Each refusal is checked for a preflight, a plain GET and an upgrade. None of them may carry
    // an allow-origin line or a WebSocket accept.
    for (const auto& req : {request("OPTIONS", "/api/v1/lan/status", "Origin: " + origin + "\r\n"),
                            request("GET", "/api/v1/notes/list", "Origin: " + origin + "\r\n"),
                            lan_test::upgrade_request("Origin: " + origin + "\r\n")}) {
      auto a = http_exchange(server.port(), req);
      EXPECT_EQ(a.status_line, "HTTP/1.1 403 Forbidden") << origin;
      EXPECT_EQ(a.body, R"({"ok":false,"error":"origin_not_allowed"})");
      EXPECT_FALSE(a.header("Access-Control-Allow-Origin"));
      EXPECT_FALSE(a.header("Sec-WebSocket-Accept"));
    }
  }
  // The upgraded connection stays open, so only the head is read; read_to_end would wait out the
  // full read deadline.
  RawConnection session(server.port());
  session.send(lan_test::upgrade_request("Origin: kalvory://app\r\n"));
  auto upgraded = lan_test::parse_answer(session.read_head());
  EXPECT_EQ(upgraded.status_line, "HTTP/1.1 101 Switching Protocols");
  EXPECT_EQ(upgraded.header("Access-Control-Allow-Origin"), "kalvory://app");
}

TEST_F(LanRouter, HeadsWithoutEndOrLinesAreClosedUnanswered) {
  {
    RawConnection c(server.port());
    // 32768 bytes with no blank line exceed the head limit, and the server closes without writing
    // even a status line.
    c.send(std::string(32768, 'a'));  // no terminator within the limit
    EXPECT_TRUE(c.closed_without_data());
  }
  {
    RawConnection c(server.port());
    c.send("GET /api/v1/lan/status HTTP/1.1\r\n");
    c.shutdown_write();  // end of stream before the head ends
    EXPECT_TRUE(c.closed_without_data());
  }
  {
    RawConnection c(server.port());
    c.send("\r\n\r\n");  // a head without any line
    EXPECT_TRUE(c.closed_without_data());
  }
  // A head arriving in many small pieces is still read.
  RawConnection c(server.port());
  // One byte per send makes the server assemble the head across many reads.
  for (char ch : request("GET", "/nowhere")) c.send(std::string(1, ch));
  EXPECT_EQ(lan_test::parse_answer(c.read_to_end()).status_line, "HTTP/1.1 404 Not Found");
}

TEST_F(LanRouter, NotesRoutesReadTheNotesFolder) {
  auto& home = server.hub().home();
  // The server takes the notes folder from the recorder pipeline settings written here, not from a
  // fixed path.
  home.write(".kalvory/recorder_pipeline.json",
             json{{"export_dir", (home.path() / "notes").string()}, {"webhook_url", ""}, {"webhook_token", ""}}.dump());
  home.write("notes/2026-12-01 standup.md", "Hello World");
  home.write("notes/2026-12-02 retro.md", "nothing here");
  // private.md sits beside the folder rather than in it, so it must never be listed or read.
  home.write("private.md", "hello world secret");

  auto list = http_exchange(server.port(), request("GET", "/api/v1/notes/list"));
  EXPECT_EQ(list.status_line, "HTTP/1.1 200 OK");
  auto listed = json::parse(list.body);
  EXPECT_EQ(listed["export_dir"], (home.path() / "notes").string());
  // The listing is in descending name order, so the later-named note comes first.
  EXPECT_EQ(listed["notes"][0]["name"], "2026-12-02 retro.md");

  // The plus sign decodes to a space and matching ignores case. The retro note lacks the phrase,
  // so only one note matches.
  auto search = json::parse(http_exchange(server.port(), request("GET", "/api/v1/notes/search?q=hello+WORLD")).body);
  EXPECT_EQ(search["query"], "hello WORLD");
  ASSERT_EQ(search["notes"].size(), 1u);
  EXPECT_EQ(search["notes"][0]["name"], "2026-12-01 standup.md");

  auto read = http_exchange(server.port(), request("GET", "/api/v1/notes/read?name=2026-12-01%20standup.md"));
  EXPECT_EQ(read.body, R"({"content":"Hello World","name":"2026-12-01 standup.md","ok":true})");
  // query_param leaves %2F undecoded, so the name stays ..%2Fprivate.md. Read refuses that name
  // with the same 404 an absent note gets.
  auto escape = http_exchange(server.port(), request("GET", "/api/v1/notes/read?name=..%2Fprivate.md"));
  EXPECT_EQ(escape.status_line, "HTTP/1.1 404 Not Found");
  EXPECT_EQ(escape.body, R"({"ok":false,"error":"note_not_found"})");
}

// Posts body to the transcription route with the given length line. Passing an empty length_header
// leaves Content-Length out.
std::string upload(const std::string& length_header, const std::string& body) {
  return request("POST", "/v1/audio/transcriptions", length_header, body);
}

TEST_F(LanRouter, UploadLengthsAndPayloads) {
  // The stub answers every transcription with padded text. The expected answers carry it trimmed
  // and tagged with the engine.
  server.speech().reply("/v1/audio/transcriptions", {200, "application/json", R"({"text":" hello there "})"});
  // 1600 samples at 16000 Hz is a tenth of a second of tone.
  const std::string wav = lan_test::tone_wav(16000, 1600);
  const std::string invalid_length = R"({"ok":false,"error":"invalid_content_length"})";
  struct Case {
    std::string name, length_header, body, status, answer;
  };
  const std::string multipart = "--XyZ\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.wav\"\r\n"
                                "Content-Type: audio/wav\r\n\r\n" + wav + "\r\n--XyZ--\r\n";
  const std::string ok = R"({"engine":"whisper-api","ok":true,"text":"hello there"})";
  // A leading plus sign is accepted in a length. Zero, a negative value, text, 4194305 (one byte
  // over 4 MiB) and a missing header are all invalid lengths. Bodies too short or without WAV data
  // fail with missing_wav_payload instead.
  for (const auto& c : std::vector<Case>{
           {"plus sign", "Content-Length: +" + std::to_string(wav.size()) + "\r\n", wav, "HTTP/1.1 200 OK", ok},
           {"multipart", "Content-Length: " + std::to_string(multipart.size()) + "\r\n", multipart, "HTTP/1.1 200 OK", ok},
           {"zero", "Content-Length: 0\r\n", "", "HTTP/1.1 400 Bad Request", invalid_length},
           {"negative", "Content-Length: -1\r\n", "", "HTTP/1.1 400 Bad Request", invalid_length},
           {"text", "Content-Length: abc\r\n", "", "HTTP/1.1 400 Bad Request", invalid_length},
           {"too long", "Content-Length: 4194305\r\n", "", "HTTP/1.1 400 Bad Request", invalid_length},
           {"missing", "", "", "HTTP/1.1 400 Bad Request", invalid_length},
           {"43 bytes", "Content-Length: 43\r\n", wav.substr(0, 43), "HTTP/1.1 400 Bad Request",
            R"({"ok":false,"error":"missing_wav_payload"})"},
           {"no wav", "Content-Length: 100\r\n", std::string(100, 'x'), "HTTP/1.1 400 Bad Request",
            R"({"ok":false,"error":"missing_wav_payload"})"},
       }) {
    auto a = http_exchange(server.port(), upload(c.length_header, c.body));
    EXPECT_EQ(a.status_line, c.status) << c.name;
    EXPECT_EQ(a.body, c.answer) << c.name;
  }
  // The recogniser got the WAV alone, without the multipart trailer.
  auto sent = server.speech().requests();
  // Only the two accepted uploads reached the recogniser, in case order, so sent[1] is the
  // multipart one.
  ASSERT_EQ(sent.size(), 2u);
  // The outgoing request is itself multipart, so it is split by its own boundary before its parts
  // are compared with the WAV.
  auto parts = test::parse_multipart(sent[1].headers.at("content-type"), sent[1].body);
  bool found = false;
  for (const auto& [name, part] : parts)
    if (part.content == wav) found = true;
  EXPECT_TRUE(found);
  // Temporary files are gone whatever the outcome.
  for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::temp_directory_path()))
    EXPECT_EQ(entry.path().filename().string().find("kalvory_lan_asr_"), std::string::npos) << entry.path();
}

TEST_F(LanRouter, ShortBodiesAndRecogniserFailures) {
  // A 503 from the recogniser has to surface as a 500 with ok false, empty text and a non-empty
  // error message.
  server.speech().reply("/v1/audio/transcriptions", {503, "application/json", R"({"error":"busy"})"});
  // 800 samples is half the tone used in the upload test.
  const std::string wav = lan_test::tone_wav(16000, 800);
  // Fewer bytes than announced, then the client's half close: answered from what arrived.
  RawConnection c(server.port());
  c.send(upload("Content-Length: " + std::to_string(wav.size() + 500) + "\r\n", wav));
  c.shutdown_write();
  auto a = lan_test::parse_answer(c.read_to_end());
  EXPECT_EQ(a.status_line, "HTTP/1.1 500 Internal Server Error");
  auto body = json::parse(a.body);
  EXPECT_EQ(body["ok"], false);
  EXPECT_EQ(body["text"], "");
  EXPECT_FALSE(body["error"].get<std::string>().empty());
  EXPECT_EQ(a.body.find("\"error\""), 1u);  // keys in byte order: error, ok, text
}

}  // namespace
}  // namespace kh
