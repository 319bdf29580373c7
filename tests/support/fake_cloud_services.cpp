/*
 * Serves the non-account routes of the fake cloud: the speech catalogue, the studio (voice list,
 * sound effects, voice clones and their deletion), realtime tickets with their WebSocket, agent
 * session start and stop, and remote agent runs. handle() first sorts out paths it does not own by
 * answering nullopt, then answers the two public routes, and requires a resolved caller for
 * everything else. Charging works through the caller's credits pointer, which debits the account
 * directly. Ticket state is shared with serve_realtime_socket, which runs outside the cloud's
 * lock, so it sits under socket_mutex. next_hex is the single counter behind every generated id.
 */
#include "support/fake_cloud_services.h"

#include <fmt/core.h>

#include "core/json_record.h"
#include "link/base64.h"
#include "platform/child_process.h"
#include "support/served_json.h"

namespace kh::test {

namespace {

using Json = nlohmann::json;

// Exact-key lookup: a header stored under another letter case is not found and reads as empty.
std::string header_of(const ServedRequest& r, const std::string& name) {
  auto it = r.headers.find(name);
  return it == r.headers.end() ? "" : it->second;
}

// Returns the text between `name="` and the next quote, or empty when the parameter is absent; for
// `name="file"` it gives `file`.
std::string quoted_param(const std::string& header, const std::string& name) {
  auto at = header.find(name + "=\"");
  if (at == std::string::npos) return {};
  at += name.size() + 2;
  return header.substr(at, header.find('"', at) - at);
}

// Every charged studio reply carries these three headers so the client can update its balance
// without another request.
std::map<std::string, std::string> credit_headers(std::int64_t remaining, std::int64_t charged,
                                                  const std::string& provider) {
  return {{"x-credits-remaining", std::to_string(remaining)},
          {"x-credits-charged", std::to_string(charged)},
          {"x-provider", provider}};
}

struct ModeInfo {
  const char* id;
  std::int64_t cost;
};
// Only these four ids are valid run modes; cost is what run_agent debits, e.g. remote_intercom
// takes 2 credits.
constexpr ModeInfo kModes[] = {
    {"cloud_sandbox_agent", 5}, {"dual_host_podcast", 8}, {"realtime_interview_tutor", 5}, {"remote_intercom", 2}};

Json default_catalog() {
  // Several layouts at once, as the cloud has sent them over time: providers under "providers",
  // voices nested in a provider, voices by locale.
  return Json{
      {"providers",
       {{"tts",
         {{{"id", "azure"}, {"name", "Azure Neural TTS"}, {"badge", "zh-TW / zh-CN / en"}},
          {{"id", "fishaudio"}, {"name", "Fish Audio"}, {"badge", "Expressive"},
           {"voices", {{{"id", "fish-bright-en"}, {"name", "Fish Bright"}, {"gender", "female"}}}}},
          {{"id", "minimax"}, {"name", "MiniMax"}, {"enabled", false}}}},
        {"asr", {"whisper", {{"provider_id", "deepgram"}, {"label", "Deepgram Nova"}, {"available", true}}}}}},
      {"voices", {{{"voice_id", "cloud-aria-en"}, {"label", "Aria \u00B7 Cloud (en-US)"}, {"locale", "en-US"},
                   {"provider", "azure"}, {"gender", "female"}}}},
      {"voices_by_locale", {{"zh-TW", {{{"id", "cloud-meiling-tw"}, {"name", "Meiling \u00B7 Cloud (zh-TW)"}}}}}},
      {"realtime", {{"provider", "edge-do-websocket"}}}};
}

Json default_studio_voices() {
  return Json::array({
      Json{{"id", "eleven-rachel"}, {"name", "Rachel"}, {"vendor_code", "elevenlabs"}, {"locale", "en-US"},
           {"gender", "female"}, {"credits_cost", 3}},
      Json{{"id", "fish-bright-en"}, {"name", "Fish Bright"}, {"provider_id", "fishaudio"}, {"locale", "en-US"}},
      Json{{"id", "azure-xiaoxiao"}, {"name", "Xiaoxiao"}, {"vendor_code", "azure"}, {"locale", "zh-CN"}},
  });
}

}  // namespace

// Returns an empty list unless the type starts with multipart/form-data and has a boundary. For a
// boundary `b` and body `--b\r\nContent-Disposition: form-data; name="name"\r\n\r\nAria\r\n--b--`,
// the result is one field, name "name" and data "Aria". A part without a blank line after its
// headers, or without a following delimiter, ends the parse and keeps the parts found so far.
std::vector<MultipartField> parse_multipart_fields(const std::string& content_type, const std::string& body) {
  std::vector<MultipartField> out;
  auto at = content_type.find("boundary=");
  if (content_type.rfind("multipart/form-data", 0) != 0 || at == std::string::npos) return out;
  std::string boundary = content_type.substr(at + 9);
  // A quoted boundary is cut at its closing quote; an unquoted one runs to the end of the header.
  if (!boundary.empty() && boundary.front() == '"') boundary = boundary.substr(1, boundary.find('"', 1) - 1);
  std::string delimiter = "--" + boundary;
  std::size_t pos = body.find(delimiter);
  while (pos != std::string::npos) {
    pos += delimiter.size();
    // A delimiter followed by "--" closes the body.
    if (body.compare(pos, 2, "--") == 0) break;
    pos += 2;  // CRLF after the delimiter
    auto head_end = body.find("\r\n\r\n", pos);
    if (head_end == std::string::npos) break;
    std::string head = body.substr(pos, head_end - pos);
    // The data ends before the CRLF that precedes the next delimiter, so that CRLF is never part
    // of a field.
    auto next = body.find("\r\n" + delimiter, head_end + 4);
    if (next == std::string::npos) break;
    MultipartField field;
    field.data = body.substr(head_end + 4, next - head_end - 4);
    std::size_t line_start = 0;
    while (line_start < head.size()) {
      auto line_end = head.find("\r\n", line_start);
      if (line_end == std::string::npos) line_end = head.size();
      std::string line = head.substr(line_start, line_end - line_start);
      std::string lower;
      // Header names are matched in lower case, but parameters are read from the original line so
      // their values keep their case.
      for (char c : line) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (lower.rfind("content-disposition:", 0) == 0) {
        field.name = quoted_param(line, "name");
        if (line.find("filename=\"") != std::string::npos) field.file_name = quoted_param(line, "filename");
      } else if (lower.rfind("content-type:", 0) == 0) {
        // 13 is the length of "content-type:"; leading spaces of the value are then dropped.
        std::string value = line.substr(13);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        field.content_type = value;
      }
      line_start = line_end + 2;
    }
    out.push_back(std::move(field));
    // Steps past the CRLF so that pos sits on the next delimiter and the loop can test it again.
    pos = next + 2;
  }
  return out;
}

// Runs sox with output to stdout and gives up after 30 seconds. An empty string means sox failed
// or exited non-zero, and every caller checks for that.
std::string sox_tone_wav(double seconds, int rate, double hz) {
  platform::ChildRun run;
  run.argv = {"sox", "-n", "-t", "wav", "-r", std::to_string(rate), "-c", "1", "-b", "16", "-",
              "synth", fmt::format("{:.3f}", seconds), "sine", fmt::format("{:.1f}", hz), "vol", "0.5"};
  run.deadline = std::chrono::milliseconds(30000);
  auto out = platform::run_child(run);
  if (!out || out->exit_code != 0) return {};
  return out->out;
}

FakeCloudServices::FakeCloudServices() : catalog_reply(default_catalog()) {
  for (const auto& v : default_studio_voices()) studio_voices.push_back(v);
}

std::string FakeCloudServices::next_hex(std::size_t digits) {
  // The counter is multiplied modulo 2^32 and zero-padded to `digits`, then the last `digits`
  // characters are kept: 6 digits keep the low 6 of an 8-digit value, while 24 digits give 16
  // leading zeros.
  std::string text = fmt::format("{:0{}x}", static_cast<unsigned>(next_++ * 2654435761u), digits);
  return text.substr(text.size() - digits);
}

std::optional<ServedResponse> FakeCloudServices::handle(const ServedRequest& request,
                                                        const std::optional<FakeCaller>& caller) {
  const std::string path = path_of(request.target);
  const std::string& m = request.method;
  // Anything outside these paths returns nullopt so FakeCloud can answer it itself.
  bool known = path == "/api/v1/cloud/providers" || path == "/api/v1/remote-agent/modes" ||
               path == "/api/v1/remote-agent/run" || path.rfind("/api/v1/cloud/", 0) == 0 ||
               path.rfind("/api/v1/realtime/", 0) == 0;
  if (!known) return std::nullopt;

  // The catalogue and the mode list need no sign-in; every route after the caller check answers
  // 401 without one.
  if (m == "GET" && path == "/api/v1/cloud/providers") return json_reply(200, catalog_reply);
  if (m == "GET" && path == "/api/v1/remote-agent/modes") {
    Json modes = Json::array();
    // The two entries use different key spellings, and only two of the four run modes are listed.
    modes.push_back(Json{{"id", "dual_host_podcast"}, {"credits_cost", 8}});
    modes.push_back(Json{{"mode", "cloud_sandbox_agent"}, {"estimated_credits", 5}});
    return json_reply(200, Json{{"data", {{"modes", modes}}}, {"agora", {{"configured", agora_configured}}}});
  }
  if (!caller) return error_reply(401, "UNAUTHORIZED", "Sign-in required");
  // The reference points into the account FakeCloud resolved, so each debit below changes that
  // account's balance while the cloud's lock is held.
  std::int64_t& credits = *caller->credits;
  // Parsing without exceptions: a bad body becomes a discarded value, which the is_object checks
  // below treat as an empty request.
  Json body = Json::parse(request.body.empty() ? "{}" : request.body, nullptr, false);

  if (m == "GET" && path == "/api/v1/cloud/voices") {
    Json mine = Json::array();
    // operator[] creates an empty list for a caller with no clones, so the reply always has a
    // cloned_voices array.
    for (const auto& v : cloned[caller->email]) mine.push_back(v);
    Json reply{{"ok", true},
               {"voices", studio_voices},
               {"cloned_voices", mine},
               {"studio_capabilities",
                {{"sfx", {{"enabled", true}, {"credits_cost", 15}, {"min_duration_sec", 0.6}, {"max_duration_sec", 2}}},
                 {"clone", {{"enabled", true}, {"credits_cost", 30}}},
                 {"tts", {{"credits_cost", 2}}},
                 {"providers",
                  {{{"id", "elevenlabs-sfx"}, {"vendor_code", "elevenlabs"}, {"service_type", "sfx"}},
                   {{"id", "fishaudio"}, {"service_type", "voice_clone"}}}}}}};
    return json_reply(200, reply, {{"x-credits-remaining", std::to_string(credits)}});
  }
  if (m == "POST" && path == "/api/v1/cloud/sfx/generate") {
    // Checks run in a fixed order, prompt then balance then generation, and credits are taken only
    // after sox succeeds, so a failed tone costs nothing.
    std::string prompt = body.is_object() && body.value("prompt", Json()).is_string() ? body["prompt"].get<std::string>() : "";
    if (prompt.empty()) return error_reply(400, "PROMPT_REQUIRED", "prompt is required");
    if (credits < 15) return error_reply(402, "INSUFFICIENT_CREDITS", "Not enough credits");
    double seconds = body.is_object() && body.value("duration_sec", Json()).is_number() ? body["duration_sec"].get<double>() : 1.0;
    // The pitch depends on prompt length: "rain" (4 characters) gives 660 + 4*110 = 1100 Hz; the
    // duration defaults to 1 second.
    std::string wav = sox_tone_wav(seconds, 22050, 660.0 + static_cast<double>(prompt.size() % 7) * 110.0);
    if (wav.empty()) return error_reply(500, "SFX_FAILED", "sound generator unavailable");
    credits -= 15;
    ServedResponse r;
    r.content_type = "audio/wav";
    r.body = std::move(wav);
    r.headers = credit_headers(credits, 15, "elevenlabs-sfx");
    return r;
  }
  if (m == "POST" && path == "/api/v1/cloud/voices/clone") {
    std::string type = header_of(request, "content-type");
    if (type.rfind("multipart/form-data", 0) != 0)
      return error_reply(415, "UNSUPPORTED_MEDIA_TYPE", "Unsupported content type: send multipart/form-data with a file part");
    auto parts = parse_multipart_fields(type, request.body);
    const MultipartField* file = nullptr;
    std::string name;
    std::string language = "en-US";
    // If a part name repeats, the last one wins; the file part counts only when it has a filename.
    for (const auto& p : parts) {
      if (p.name == "file" && p.file_name) file = &p;
      if (p.name == "name") name = p.data;
      if (p.name == "language") language = p.data;
    }
    // The upload must be at least 44 bytes and start with "RIFF"; otherwise it is rejected before
    // the name or balance is looked at.
    if (file == nullptr || file->data.size() < 44 || file->data.compare(0, 4, "RIFF") != 0)
      return error_reply(400, "FILE_REQUIRED", "A WAV file part is required");
    if (name.empty()) return error_reply(400, "NAME_REQUIRED", "name is required");
    if (credits < 30) return error_reply(402, "INSUFFICIENT_CREDITS", "Not enough credits");
    credits -= 30;
    // The clone is stored under the caller's address only, so other accounts neither list it nor
    // can delete it.
    Json voice{{"id", "vc_" + next_hex(12)}, {"name", name}, {"locale", language}, {"provider_id", "fishaudio"},
               {"cloned", true}, {"created_at", "2026-12-13T12:00:00Z"}};
    cloned[caller->email].push_back(voice);
    return json_reply(200, Json{{"ok", true}, {"voice", voice}, {"provider_used", "fishaudio-clone"},
                                {"credits_charged", 30}, {"credits_remaining", credits}});
  }
  if (m == "DELETE" && path.rfind("/api/v1/cloud/voices/cloned/", 0) == 0) {
    std::string id = path.substr(std::string("/api/v1/cloud/voices/cloned/").size());
    auto& mine = cloned[caller->email];
    // Only the caller's own clones are searched; deleting gives no refund, so credits_remaining is
    // the current balance.
    for (auto it = mine.begin(); it != mine.end(); ++it) {
      if ((*it)["id"] == id) {
        mine.erase(it);
        return json_reply(200, Json{{"ok", true}, {"deleted", id}, {"credits_remaining", credits}});
      }
    }
    return error_reply(404, "VOICE_NOT_FOUND", "No such cloned voice");
  }
  if (m == "POST" && path == "/api/v1/realtime/session") {
    // Issuing a ticket is free. Tickets are never removed, so one ticket can open any number of
    // sockets.
    std::string ticket = "tkt" + next_hex(24);
    {
      // Taken because serve_realtime_socket reads tickets without the cloud's lock.
      std::lock_guard lock(socket_mutex);
      tickets.insert(ticket);
    }
    return json_reply(200, Json{{"ok", true}, {"session_ticket", ticket}, {"ws_url", "/api/v1/realtime/ws"},
                                {"credits_balance", credits}, {"webrtc", {{"provider", "edge-do-websocket"}}}});
  }
  if (m == "POST" && path == "/api/v1/realtime/agora/start") {
    if (!agora_configured)
      return error_reply(503, "AGORA_NOT_CONFIGURED", "Agora conversational AI is not configured");
    std::string id = "agora-sess-" + next_hex(8);
    // Starting a session does not check or debit credits; the id is kept only so that stop can
    // find it.
    agora_sessions.insert(id);
    return json_reply(200, Json{{"ok", true}, {"session_id", id}, {"channel", "kalvory-rtc-" + next_hex(6)},
                                {"app_id", "fake-agora-app"}, {"token", "rtc-" + next_hex(16)}, {"uid", 1001},
                                {"provider", "agora-parley"}, {"status", "ready"}, {"credits_remaining", credits}});
  }
  if (m == "POST" && path == "/api/v1/realtime/agora/stop") {
    std::string id = body.is_object() ? body.value("session_id", "") : "";
    // erase returns 0 for an unknown or already stopped id, so a second stop of the same session
    // gets 404.
    if (!agora_sessions.erase(id)) return error_reply(404, "SESSION_NOT_FOUND", "No such agent session");
    return json_reply(200, Json{{"ok", true}, {"session_id", id}, {"status", "stopped"}});
  }
  // Unknown paths under the known prefixes fall through to the final 404, not to nullopt.
  if (m == "POST" && path == "/api/v1/remote-agent/run") return run_agent(body, *caller);
  return error_reply(404, "NOT_FOUND", "No such route");
}

// Validation order is mode, then prompt, then balance. A request that passes is charged before any
// reply is built: with 3 credits, remote_intercom leaves 1.
ServedResponse FakeCloudServices::run_agent(const Json& body, const FakeCaller& caller) {
  std::string mode = body.is_object() ? body.value("mode", "") : "";
  std::string prompt = body.is_object() ? body.value("prompt", "") : "";
  const ModeInfo* info = nullptr;
  for (const auto& m : kModes)
    if (mode == m.id) info = &m;
  if (info == nullptr) return error_reply(400, "UNKNOWN_MODE", "Unknown remote agent mode");
  if (prompt.empty()) return error_reply(400, "PROMPT_REQUIRED", "prompt is required");
  std::int64_t& credits = *caller.credits;
  if (credits < info->cost) return error_reply(402, "INSUFFICIENT_CREDITS", "Not enough credits");
  credits -= info->cost;
  auto headers = std::map<std::string, std::string>{{"x-credits-remaining", std::to_string(credits)}};
  // A scripted reply still charges the mode's cost and still carries the remaining-credits header.
  if (run_reply) return json_reply(200, *run_reply, headers);

  // When sox fails, the audio field becomes an empty string instead of failing the run.
  auto clip = [&](double hz) {
    std::string wav = sox_tone_wav(run_clip_seconds, 24000, hz);
    return wav.empty() ? std::string() : "data:audio/wav;base64," + base64_encode(wav);
  };
  std::string run_id = "run-" + next_hex(8);
  Json reply;
  // Three reply shapes: the podcast nests its result under "data", the tutor uses audio_b64 and
  // scores of mixed types, and the remaining two modes share the summary shape.
  if (mode == "dual_host_podcast") {
    Json segments = Json::array({Json{{"speaker", "Deva"}, {"text", "Welcome to the desk briefing."}, {"audio_base64", clip(440)},
                                      {"audio_format", "wav"}},
                                 Json{{"text", "Quack! Today: " + prompt}, {"audio_base64", clip(330)}, {"voice", "dr-quack"}}});
    reply = Json{{"ok", true},
                 {"data", {{"mode", mode}, {"run_id", run_id}, {"title", "Dual-host podcast"}, {"segments", segments},
                           {"credits_charged", info->cost}}}};
  } else if (mode == "realtime_interview_tutor") {
    reply = Json{{"ok", true},           {"mode", mode},
                 {"run_id", run_id},     {"report_text", "Clear structure; add one measurable result."},
                 {"evaluation", {{"fluency_score", "8.5"}, {"clarity", 7}, {"depth_score", 6.5},
                                 {"actionable_tip", "Quantify the outcome."}, {"follow_up_question", "How did you test it?"}}},
                 {"audio_b64", clip(520)}, {"audio_format", "wav"}, {"credits_charged", info->cost}};
  } else {
    reply = Json{{"ok", true},
                 {"mode", mode},
                 {"run_id", run_id},
                 {"summary", "Brief ready: " + prompt},
                 {"report_text", "Brief ready: " + prompt + "\n1. Local-first agents are trending."},
                 {"tools_invoked", {"web_search", {{"tool", "github_trending"}, {"status", "ok"}}}},
                 {"audio_base64", clip(600)},
                 {"audio_format", "wav"},
                 {"credits_charged", info->cost},
                 {"delivered", true}};
  }
  return json_reply(200, reply, headers);
}

void FakeCloudServices::serve_realtime_socket(const ServedRequest& upgrade, WebSocketConnection& connection) {
  // The client speaks first (its session start); the channel answers it.
  auto first = connection.read();
  if (!first) return;
  std::string ticket = query_param(upgrade.target, "ticket");
  bool accepted = false;
  {
    std::lock_guard lock(socket_mutex);
    // Acceptance needs the exact WebSocket path and a ticket issued by the session route; a
    // missing ticket query reads as an empty string, which is looked up like any other.
    accepted = path_of(upgrade.target) == "/api/v1/realtime/ws" && tickets.count(ticket) > 0;
    if (accepted) socket_tickets.push_back(ticket);
  }
  if (!accepted) {
    connection.send_text(Json{{"type", "error"}, {"message", "invalid or missing ticket"}}.dump());
    // Close code 1008 signals a policy violation, after the error message has been sent.
    connection.close(1008);
    return;
  }
  connection.send_text(Json{{"type", "session.ready"}, {"transport", "edge-do-websocket"}}.dump());
  // Text messages come back as echoes; binary frames (audio) are taken and left unanswered.
  while (auto message = connection.read()) {
    if (connection.last_was_binary()) continue;
    // The loop stops when the peer stops sending or a send fails.
    if (!connection.send_text(json_record::dump_compact(Json{{"type", "echo"}, {"data", *message}}))) break;
  }
}

}  // namespace kh::test
