/*
 * Simulates the clock's recording storage, its recorder file store, the recorder's ASR settings,
 * the macro keys and the ticker webhook as HTTP routes on a SimClock, all reading and writing one
 * State block under its mutex. Each route first checks scripted responses, so a test can make a
 * method and path answer a fixed response a set number of times before the real handler runs
 * again. Test audio is built here too: an IMA-ADPCM encoder writes the clock's KLVY container,
 * which can be rewrapped as an IMA-ADPCM WAV, and sample recordings and macros fill a recorder.
 */
#include "support/sim_clock_recorder.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "support/served_json.h"

namespace kh::test {
namespace {

// Step sizes indexed 0 to 88; encode_nibble keeps the index in that range.
constexpr int kSteps[89] = {7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,
                            25,    28,    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,
                            88,    97,    107,   118,   130,   143,   157,   173,   190,   209,   230,   253,   279,
                            307,   337,   371,   408,   449,   494,   544,   598,   658,   724,   796,   876,   963,
                            1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,  2272,  2499,  2749,  3024,  3327,
                            3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,  9493,  10442, 11487,
                            12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};
// Indexed by a code's three magnitude bits: the four smallest codes move the step index down by
// one, larger ones move it up by 2, 4, 6 or 8.
constexpr int kIndexMove[8] = {-1, -1, -1, -1, 2, 4, 6, 8};

// Little-endian, low byte first, as both the RIFF chunks and the KLVY header are written.
void put_u32(std::string& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}
void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>(v >> 8);
}

// Encodes one sample as a 4-bit code: bit 8 is the sign, bits 4, 2 and 1 say whether the
// difference reaches the step, half of it and a quarter of it, and delta rebuilds the value a
// decoder gets from that code. The predictor follows the rebuilt value, not the true sample, so
// encoder and decoder stay in step. From index 0 (step 7), predictor 0, sample 20: bit 4 (13 left,
// delta 7), bit 2 (10 left, delta 10), bit 1 (delta 11), so code 7, predictor 11, index 8.
int encode_nibble(int sample, int& predictor, int& index) {
  int step = kSteps[index];
  int diff = sample - predictor;
  int code = 0;
  if (diff < 0) {
    code = 8;
    diff = -diff;
  }
  int delta = step >> 3;
  if (diff >= step) {
    code |= 4;
    diff -= step;
    delta += step;
  }
  if (diff >= step >> 1) {
    code |= 2;
    diff -= step >> 1;
    delta += step >> 1;
  }
  if (diff >= step >> 2) {
    code |= 1;
    delta += step >> 2;
  }
  predictor += (code & 8) ? -delta : delta;
  // Clamping keeps the predictor within int16 and the index within the step table.
  predictor = std::clamp(predictor, -32768, 32767);
  index = std::clamp(index + kIndexMove[code & 7], 0, 88);
  return code;
}

std::string json_body(const nlohmann::json& value) { return value.dump(); }

ServedResponse json_response(const nlohmann::json& value, int status = 200) {
  ServedResponse r;
  r.status = status;
  r.body = json_body(value);
  return r;
}

}  // namespace

// Writes a 32-byte header, "KLVY", then four little-endian 32-bit fields (1, the rate, 0 and the
// sample count, which `declared` can override to state another length) and 12 zero bytes, followed
// by IMA-ADPCM blocks of up to 505 samples.
std::string encode_klvy(const std::vector<std::int16_t>& samples, std::uint32_t rate, std::optional<std::uint32_t> declared) {
  std::string out = "KLVY";
  put_u32(out, 1);
  put_u32(out, rate);
  put_u32(out, 0);
  put_u32(out, declared.value_or(static_cast<std::uint32_t>(samples.size())));
  out.append(12, '\0');
  // The step index carries over from block to block, while each block restarts its predictor at
  // its own first sample, stored raw in the block header beside that index.
  int index = 0;
  for (std::size_t at = 0; at < samples.size(); at += 505) {
    // A full block is 4 header bytes plus 252 code bytes: the first sample stored raw and the
    // other 504 as two codes a byte, 256 bytes in all; a shorter last block gives fewer bytes.
    std::size_t count = std::min<std::size_t>(505, samples.size() - at);
    int predictor = samples[at];
    put_u16(out, static_cast<std::uint16_t>(static_cast<std::int16_t>(predictor)));
    out += static_cast<char>(index);
    out += '\0';
    // Codes come in pairs; an odd tail is padded with the last sample.
    for (std::size_t i = 1; i < count; i += 2) {
      int low = encode_nibble(samples[at + i], predictor, index);
      // For a count of 10 the code bytes pair samples 1 and 2 up to 7 and 8, then 9 with itself:
      // five bytes.
      int high = encode_nibble(i + 1 < count ? samples[at + i + 1] : samples[at + i], predictor, index);
      out += static_cast<char>(low | (high << 4));
    }
  }
  return out;
}

std::string klvy_blocks_as_ima_wav(const std::string& klvy) {
  std::uint32_t rate = 0;
  // Reads the rate from byte 8 of the KLVY header and keeps everything after its 32 bytes as the
  // WAV data; the blocks are copied unchanged.
  std::memcpy(&rate, klvy.data() + 8, 4);
  std::string data = klvy.substr(32);
  std::string out = "RIFF";
  // The RIFF size counts "WAVE" (4), the fmt chunk with its header (28), the fact chunk (12), the
  // data header (8) and the data.
  put_u32(out, static_cast<std::uint32_t>(4 + 28 + 12 + 8 + data.size()));
  out += "WAVEfmt ";
  // The fmt chunk: format tag 17 (IMA ADPCM), one channel, the rate, the average byte rate,
  // 256-byte blocks, 4 bits a sample, then a 2-byte extension holding 505 samples a block.
  put_u32(out, 20);
  put_u16(out, 17);
  put_u16(out, 1);
  put_u32(out, rate);
  // At 16000 Hz this is 16000 * 256 / 505 = 8110 bytes a second after integer division.
  put_u32(out, rate * 256 / 505);
  put_u16(out, 256);
  put_u16(out, 4);
  put_u16(out, 2);
  put_u16(out, 505);
  out += "fact";
  put_u32(out, 4);
  // The sample count covers whole 256-byte blocks only, 505 samples each.
  put_u32(out, static_cast<std::uint32_t>(data.size() / 256 * 505));
  out += "data";
  put_u32(out, static_cast<std::uint32_t>(data.size()));
  return out + data;
}

void add_sample_recordings(SimClockRecorder& recorder) {
  auto tone = [](double hz, double seconds) {
    // Samples are at 16 kHz with a 9000 peak, so a 3-second tone has 48000 of them.
    std::vector<std::int16_t> samples(static_cast<std::size_t>(16000 * seconds));
    for (std::size_t i = 0; i < samples.size(); ++i)
      samples[i] = static_cast<std::int16_t>(9000 * std::sin(2 * 3.14159265358979 * hz * static_cast<double>(i) / 16000));
    return samples;
  };
  auto wav = [](const std::vector<std::int16_t>& samples) {
    std::string out = "RIFF";
    // A plain 16-bit mono PCM WAV: 36 covers "WAVE", the 24-byte fmt chunk and the data chunk's
    // 8-byte header, and the byte rate 32000 is 16000 samples of 2 bytes.
    put_u32(out, static_cast<std::uint32_t>(36 + samples.size() * 2));
    out += "WAVEfmt ";
    put_u32(out, 16);
    put_u16(out, 1);
    put_u16(out, 1);
    put_u32(out, 16000);
    put_u32(out, 32000);
    put_u16(out, 2);
    put_u16(out, 16);
    out += "data";
    put_u32(out, static_cast<std::uint32_t>(samples.size() * 2));
    for (auto s : samples) put_u16(out, static_cast<std::uint16_t>(s));
    return out;
  };
  // One clock recording and two recorder files; only the WAV file is given bookmarks, a transcript
  // and a format.
  recorder.add_clock_recording({"rec_0001.klvy", encode_klvy(tone(440, 3), 16000), 3.0});
  recorder.add_recorder_file({"meeting 01.wav", wav(tone(330, 2)), 2.0, {0.8, 1.6},
                              "Agenda: ship the recorder on Friday. We need to test the notes.", "wav"});
  recorder.add_recorder_file({"memo.klvy", encode_klvy(tone(520, 1.5), 16000), 1.5});
}

void add_sample_macros(SimClockRecorder& recorder) {
  // Each macro is one JSON object for a key slot with its action, keys and label.
  auto key = [](int slot, const char* label, const char* action, const char* keys) {
    return nlohmann::json{{"action", action}, {"keys", keys}, {"label", label}, {"slot", slot}};
  };
  recorder.set_macros({key(0, "Dictate", "dictate", "PTT"), key(1, "Copy", "hotkey", "CTRL+C"),
                       key(2, "Paste", "hotkey", "CTRL+V"), key(3, "Undo", "hotkey", "CTRL+Z"),
                       key(4, "Terminal", "hotkey", "CTRL+ALT+T"), key(5, "Sign-off", "text", "Thanks, talk soon!")});
}

// Returns the percent-decoded value of the first pair whose name is `key`, an empty value for a
// bare name without "=", and nothing when there is no "?" or no such name; for "?file=a&file=c"
// and key "file" the first pair wins.
std::optional<std::string> query_value(const std::string& target, const std::string& key) {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string query = target.substr(q + 1);
  std::size_t start = 0;
  // The loop condition lets an empty query after "?" still be checked once, as an empty pair.
  while (start <= query.size()) {
    auto amp = query.find('&', start);
    std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
    auto eq = pair.find('=');
    // With no "=", substr(0, npos) compares the whole pair against the key.
    if (pair.substr(0, eq) == key) return percent_decode(eq == std::string::npos ? "" : pair.substr(eq + 1), true);
    if (amp == std::string::npos) break;
    start = amp + 1;
  }
  return std::nullopt;
}

struct SimClockRecorder::State {
  mutable std::mutex mutex;
  std::vector<SimRecording> clock_recordings;
  std::vector<SimRecording> recorder_files;
  // Keyed by "METHOD path" without the query; the int is how many more times the response is
  // served, a negative count meaning without limit.
  std::map<std::string, std::pair<ServedResponse, int>> scripts;
  std::vector<std::string> control;
  std::vector<nlohmann::json> ticker;
  nlohmann::json macros = nlohmann::json::array();
  nlohmann::json asr = {{"enabled", true},        {"local_url", ""}, {"cloud_url", ""}, {"has_cloud_api_key", false},
                        {"model", "whisper-1"},    {"language", "zh"}, {"status_note", "idle"}};
  bool recording = false;

  std::optional<ServedResponse> scripted(const std::string& method, const std::string& target) {
    std::lock_guard lock(mutex);
    // The query is stripped, so one script covers a path whatever its parameters.
    auto it = scripts.find(method + " " + target.substr(0, target.find('?')));
    // A count of 0 means used up and the real handler answers; a script set for 2 times is served
    // twice, then falls through.
    if (it == scripts.end() || it->second.second == 0) return std::nullopt;
    if (it->second.second > 0) --it->second.second;
    return it->second.first;
  }

  // The duration is given under both "duration_sec" and "duration_s"; has_transcript follows
  // whether the transcript is non-empty.
  static nlohmann::json file_entry(const SimRecording& r) {
    return {{"name", r.name},
            {"size_bytes", r.bytes.size()},
            {"duration_sec", r.duration_sec},
            {"duration_s", r.duration_sec},
            {"bookmarks_sec", r.bookmarks_sec},
            {"format", r.format},
            {"has_transcript", !r.transcript.empty()}};
  }
};

SimClockRecorder::SimClockRecorder(SimClock& sim) : state_(std::make_shared<State>()) {
  auto st = state_;
  // Wraps each handler so a live scripted response for its method and path is returned instead of
  // calling it; sim is captured by reference but used only while this constructor registers
  // routes.
  auto route = [&sim, st](const std::string& method, const std::string& path, HttpHandler handler) {
    sim.on_http(method, path, [st, method, handler](const ServedRequest& request) {
      if (auto scripted = st->scripted(method, request.target)) return *scripted;
      return handler(request);
    });
  };
  // Matches names exactly and returns the first; a name missing from the query gives null, and the
  // routes answer 404.
  auto find_in = [](std::vector<SimRecording>& list, const std::optional<std::string>& name) -> SimRecording* {
    if (!name) return nullptr;
    for (auto& r : list)
      if (r.name == *name) return &r;
    return nullptr;
  };
  auto not_found = [] { return json_response({{"ok", false}, {"error", "not_found"}}, 404); };
  auto bytes_response = [](const std::string& bytes, const char* type) {
    ServedResponse r;
    r.content_type = type;
    r.body = bytes;
    return r;
  };

  // The clock's own recordings.
  route("GET", "/api/v1/recordings", [st](const ServedRequest&) {
    std::lock_guard lock(st->mutex);
    nlohmann::json files = nlohmann::json::array();
    for (const auto& r : st->clock_recordings)
      files.push_back({{"name", r.name}, {"duration_s", r.duration_sec}, {"size_bytes", r.bytes.size()}});
    return json_response(
        {{"ok", true}, {"sdcard_mounted", true}, {"sdcard_free_mb", 200}, {"sdcard_total_mb", 256}, {"files", files}});
  });
  route("GET", "/api/v1/recordings/raw", [st, find_in, not_found, bytes_response](const ServedRequest& request) {
    std::lock_guard lock(st->mutex);
    auto* r = find_in(st->clock_recordings, query_value(request.target, "name"));
    // Raw serves only recordings that are not WAV; a WAV one answers 404 like a missing name.
    if (r == nullptr || r->format == "wav") return not_found();
    return bytes_response(r->bytes, "application/octet-stream");
  });
  route("GET", "/api/v1/recordings/download", [st, find_in, not_found, bytes_response](const ServedRequest& request) {
    std::lock_guard lock(st->mutex);
    auto name = query_value(request.target, "name");
    SimRecording* r = find_in(st->clock_recordings, name);
    // Download falls back to the recorder files, so names from either store work here, always sent
    // as "audio/wav" whatever the bytes hold.
    if (r == nullptr) r = find_in(st->recorder_files, name);
    if (r == nullptr) return not_found();
    return bytes_response(r->bytes, "audio/wav");
  });
  route("DELETE", "/api/v1/recordings", [st, not_found](const ServedRequest& request) {
    std::lock_guard lock(st->mutex);
    auto name = query_value(request.target, "name");
    // Clock recordings are searched before recorder files and only the first match is removed, so
    // a name present in both needs two deletes.
    for (auto* list : {&st->clock_recordings, &st->recorder_files}) {
      auto it = std::find_if(list->begin(), list->end(), [&](const SimRecording& r) { return name && r.name == *name; });
      if (it != list->end()) {
        list->erase(it);
        return json_response({{"ok", true}, {"deleted", *name}});
      }
    }
    return not_found();
  });

  // The SD-card recorder and the recorder edition share these paths.
  route("GET", "/api/v1/recorder/files", [st](const ServedRequest&) {
    std::lock_guard lock(st->mutex);
    nlohmann::json files = nlohmann::json::array();
    for (const auto& r : st->recorder_files) files.push_back(State::file_entry(r));
    return json_response({{"ok", true},
                          {"storage", "sdcard"},
                          {"free_kb", 204800},
                          {"total_kb", 262144},
                          {"recording", st->recording},
                          {"files", files}});
  });
  for (const char* path : {"/api/v1/recorder/raw", "/api/v1/recorder/download"}) {
    route("GET", path, [st, find_in, not_found, bytes_response](const ServedRequest& request) {
      std::lock_guard lock(st->mutex);
      // Recorder routes take the name from the "file" parameter, where the clock's recording
      // routes use "name".
      auto* r = find_in(st->recorder_files, query_value(request.target, "file"));
      if (r == nullptr) return not_found();
      return bytes_response(r->bytes, "application/octet-stream");
    });
  }
  route("GET", "/api/v1/recorder/transcript", [st, find_in, not_found](const ServedRequest& request) {
    std::lock_guard lock(st->mutex);
    auto* r = find_in(st->recorder_files, query_value(request.target, "file"));
    if (r == nullptr) return not_found();
    return json_response({{"ok", true}, {"text", r->transcript}});
  });
  route("DELETE", "/api/v1/recorder/delete", [st, not_found](const ServedRequest& request) {
    std::lock_guard lock(st->mutex);
    auto name = query_value(request.target, "file");
    auto& list = st->recorder_files;
    auto it = std::find_if(list.begin(), list.end(), [&](const SimRecording& r) { return name && r.name == *name; });
    if (it == list.end()) return not_found();
    list.erase(it);
    return json_response({{"ok", true}, {"deleted", *name}});
  });
  route("POST", "/api/v1/recorder/control", [st](const ServedRequest& request) {
    std::lock_guard lock(st->mutex);
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    std::string action = body.is_object() ? body.value("action", "") : "";
    // Every action is recorded, an empty or unknown one too; only "start" and "stop" change the
    // recording flag.
    st->control.push_back(action);
    if (action == "start") st->recording = true;
    if (action == "stop") st->recording = false;
    return json_response({{"ok", true}, {"action", action}, {"recording", st->recording}});
  });
  route("GET", "/api/v1/recorder/asr/config", [st](const ServedRequest&) {
    std::lock_guard lock(st->mutex);
    return json_response(st->asr);
  });
  route("POST", "/api/v1/recorder/asr/config", [st](const ServedRequest& request) {
    std::lock_guard lock(st->mutex);
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    // A body that is not a JSON object is refused and nothing changes.
    if (!body.is_object()) return json_response({{"ok", false}, {"error", "bad_json"}}, 400);
    for (auto it = body.begin(); it != body.end(); ++it) {
      // The key itself is not stored, only whether it is non-empty, so a GET never returns it;
      // other members, known or not, are stored as sent.
      if (it.key() == "cloud_api_key") st->asr["has_cloud_api_key"] = !it->get<std::string>().empty();
      else st->asr[it.key()] = *it;
    }
    return json_response({{"ok", true}});
  });

  // The macro keys and the ticker.
  route("GET", "/api/v1/quillon/macros", [st](const ServedRequest&) {
    std::lock_guard lock(st->mutex);
    return json_response({{"ok", true}, {"macros", st->macros}});
  });
  route("POST", "/api/v1/quillon/macros", [st](const ServedRequest& request) {
    std::lock_guard lock(st->mutex);
    auto body = nlohmann::json::parse(request.body, nullptr, false);
    if (!body.is_object() || !body.contains("macros")) return json_response({{"ok", false}, {"error", "bad_body"}}, 400);
    // The list is replaced whole with whatever the body carries under "macros", without checking
    // its shape.
    st->macros = body["macros"];
    return json_response({{"ok", true}, {"macros", st->macros}});
  });
  route("POST", "/api/v1/ticker/webhook", [st](const ServedRequest& request) {
    std::lock_guard lock(st->mutex);
    // Bodies are kept even when they do not parse, as discarded values.
    st->ticker.push_back(nlohmann::json::parse(request.body, nullptr, false));
    return json_response({{"ok", true}, {"animation", "flip"}});
  });
}

void SimClockRecorder::add_clock_recording(SimRecording recording) {
  std::lock_guard lock(state_->mutex);
  // Takes the lock the routes use, so tests can add recordings while the server runs.
  state_->clock_recordings.push_back(std::move(recording));
}
void SimClockRecorder::add_recorder_file(SimRecording recording) {
  std::lock_guard lock(state_->mutex);
  state_->recorder_files.push_back(std::move(recording));
}
std::vector<std::string> SimClockRecorder::clock_recording_names() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& r : state_->clock_recordings) names.push_back(r.name);
  return names;
}
std::vector<std::string> SimClockRecorder::recorder_file_names() const {
  std::lock_guard lock(state_->mutex);
  std::vector<std::string> names;
  for (const auto& r : state_->recorder_files) names.push_back(r.name);
  return names;
}
void SimClockRecorder::script(const std::string& method, const std::string& path, ServedResponse response, int times) {
  std::lock_guard lock(state_->mutex);
  // Replaces any script for the same method and path; the path should carry no query, since
  // requests are matched with theirs stripped.
  state_->scripts[method + " " + path] = {std::move(response), times};
}
void SimClockRecorder::clear_scripts() {
  std::lock_guard lock(state_->mutex);
  state_->scripts.clear();
}
std::vector<std::string> SimClockRecorder::control_actions() const {
  std::lock_guard lock(state_->mutex);
  // Returns a copy, so the caller's list does not change as more requests arrive.
  return state_->control;
}
std::vector<nlohmann::json> SimClockRecorder::ticker_events() const {
  std::lock_guard lock(state_->mutex);
  return state_->ticker;
}
nlohmann::json SimClockRecorder::macros() const {
  std::lock_guard lock(state_->mutex);
  return state_->macros;
}
void SimClockRecorder::set_macros(nlohmann::json macros) {
  std::lock_guard lock(state_->mutex);
  state_->macros = std::move(macros);
}
nlohmann::json SimClockRecorder::asr_config() const {
  std::lock_guard lock(state_->mutex);
  return state_->asr;
}

}  // namespace kh::test
