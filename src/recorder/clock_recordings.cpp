#include "recorder/clock_recordings.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "state/app_state.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "link/clock_http.h"
#include "recorder/clock_delete.h"
#include "recorder/klvy.h"
#include "recorder/notes_folder.h"
#include "recorder/recording_names.h"
#include "speech/recognition.h"

namespace kh {
namespace {

using OJson = nlohmann::ordered_json;

OJson ordered(const nlohmann::json& value) { return OJson::parse(value.dump()); }

bool has_control_char(const std::string& text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7F) return true;
  // C1 controls in UTF-8: C2 80..C2 9F.
  for (std::size_t i = 0; i + 1 < text.size(); ++i)
    if (static_cast<unsigned char>(text[i]) == 0xC2 && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
        static_cast<unsigned char>(text[i + 1]) <= 0x9F)
      return true;
  return false;
}

// Writes a file inside `folder` only; the name was checked, this keeps the promise.
Status write_in_folder(const std::filesystem::path& folder, const std::string& file_name, const std::string& bytes,
                       const std::string& failure_prefix) {
  auto path = folder / file_name;
  if (path_leaves_folder(path, folder)) return fail(failure_prefix + path_text(path) + ": path leaves its folder");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out || !out.flush()) return fail(failure_prefix + path_text(path) + ": " + std::strerror(errno));
  return {};
}

Status make_recordings_dir() {
  if (auto made = create_dir_all(recordings_dir()); !made) return fail("Failed creating recordings dir: " + made.error());
  return {};
}

}  // namespace

std::string clock_base_url(const AppState& state) {
  if (auto glint = state.glint_state.read()) {
    std::string wifi = trim(glint->wifi_ip);
    if (!wifi.empty() && wifi != "0.0.0.0" && !glint->is_ap) return "http://" + wifi;
  }
  if (auto settings = state.settings.read()) {
    std::string url = trim(settings->clock_url);
    if (!url.empty()) return url;
  }
  return kDefaultClockUrl;
}

std::optional<std::string> plain_recording_name(const std::string& name) {
  std::string trimmed = trim(name);
  if (trimmed.empty() || trimmed.find("..") != std::string::npos || trimmed.find('/') != std::string::npos ||
      trimmed.find('\\') != std::string::npos || has_control_char(trimmed))
    return std::nullopt;
  return trimmed;
}

Result<OJson> list_clock_recordings(AppState& state) {
  auto reply = clock_http_get_json(state.link, clock_base_url(state), "/api/v1/recordings", 5000);
  if (!reply) return fail(reply.message());
  return ordered(*reply);
}

Result<OJson> download_and_transcribe_clock_recording(AppState& state, const std::string& raw_name) {
  auto name = plain_recording_name(raw_name);
  if (!name) return fail("Invalid recording filename");
  std::string base = clock_base_url(state);
  std::string query = percent_encode_component(*name);
  std::string wav;
  auto raw = clock_http_get_bytes(state.link, base, "/api/v1/recordings/raw?name=" + query, 30000,
                                  kMaxRecordingDownloadBytes);
  if (raw) {
    auto converted = convert_klvy_recording(*raw);
    if (!converted) return Error{converted.error()};
    wav = std::move(*converted);
  } else {
    auto ready = clock_http_get_bytes(state.link, base, "/api/v1/recordings/download?name=" + query, 30000,
                                      kMaxRecordingDownloadBytes);
    if (!ready) return Error{ready.error()};
    wav = std::move(*ready);
  }
  if (auto made = make_recordings_dir(); !made) return Error{made.error()};
  auto folder = recordings_dir();
  std::string file_name = klvy_stem(*name) + ".wav";
  if (auto written = write_in_folder(folder, file_name, wav, "Failed saving WAV "); !written)
    return Error{written.error()};
  auto settings = state.settings.read();
  if (!settings) return fail("Settings lock poisoned");
  auto saved = folder / file_name;
  auto transcript = transcribe_audio_file(saved, *settings);
  if (!transcript) return Error{transcript.error()};
  OJson result = OJson::object();
  result["ok"] = true;
  result["name"] = *name;
  result["saved_wav_path"] = path_text(saved);
  result["transcript"] = transcript->text;
  result["engine"] = transcript->engine;
  return result;
}

Result<OJson> delete_clock_recording(AppState& state, const std::string& raw_name) {
  auto name = plain_recording_name(raw_name);
  if (!name) return fail("Invalid recording filename");
  auto outcome = clock_http_delete(state.link, clock_base_url(state),
                                   "/api/v1/recordings?name=" + percent_encode_component(*name), 6000);
  if (!outcome.resolved) return fail(outcome.error);
  if (!outcome.sent) return fail("Delete recording failed: " + outcome.error);
  if (outcome.answer.status < 200 || outcome.answer.status > 299)
    return fail("Delete recording HTTP " + std::to_string(outcome.answer.status));
  try {
    return ordered(nlohmann::json::parse(outcome.answer.body));
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Invalid JSON reply: ") + e.what());
  }
}

Result<OJson> list_recorder_sd_files(AppState& state) {
  std::string base = clock_base_url(state);
  auto reply = clock_http_get_json(state.link, base, "/api/v1/recorder/files", 5000);
  if (reply) return ordered(*reply);
  auto fallback = clock_http_get_json(state.link, base, "/api/v1/recordings", 5000);
  if (!fallback) return fail(fallback.message());
  return ordered(*fallback);
}

Result<OJson> download_recorder_sd_file(AppState& state, const std::string& raw_name) {
  auto name = plain_recording_name(raw_name);
  if (!name) return fail("Invalid recording filename");
  std::string base = clock_base_url(state);
  std::string query = percent_encode_component(*name);
  auto raw = clock_http_get_bytes(state.link, base, "/api/v1/recorder/raw?file=" + query, 30000,
                                  kMaxRecordingDownloadBytes);
  if (!raw) {
    raw = clock_http_get_bytes(state.link, base, "/api/v1/recordings/download?name=" + query, 30000,
                               kMaxRecordingDownloadBytes);
    if (!raw) return Error{raw.error()};
  }
  auto wav = convert_klvy_recording(*raw);
  if (!wav) return Error{wav.error()};
  if (auto made = make_recordings_dir(); !made) return Error{made.error()};
  auto folder = recordings_dir();
  std::string stem = recording_stem(*name);
  if (auto written = write_in_folder(folder, stem + ".wav", *wav, "Failed saving WAV "); !written)
    return Error{written.error()};

  std::string transcript;
  std::optional<std::string> txt_path;
  auto text_reply = clock_http_get_json(state.link, base, "/api/v1/recorder/transcript?file=" + query, 5000);
  if (text_reply && text_reply->is_object()) {
    auto it = text_reply->find("text");
    if (it != text_reply->end() && it->is_string() && !trim(it->get<std::string>()).empty()) {
      transcript = it->get<std::string>();
      if (write_in_folder(folder, stem + ".txt", transcript, "")) txt_path = path_text(folder / (stem + ".txt"));
    }
  }
  OJson result = OJson::object();
  result["ok"] = true;
  result["name"] = *name;
  result["saved_wav_path"] = path_text(folder / (stem + ".wav"));
  result["saved_txt_path"] = txt_path ? OJson(*txt_path) : OJson(nullptr);
  result["raw_bytes"] = raw->size();
  result["wav_bytes"] = wav->size();
  result["transcript"] = transcript;
  return result;
}

Result<OJson> delete_recorder_sd_file(AppState& state, const std::string& raw_name) {
  auto name = plain_recording_name(raw_name);
  if (!name) return fail("Invalid recording filename");
  std::string base = clock_base_url(state);
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string query = percent_encode_component(*name);
  auto parse = [](const std::string& body) -> Result<OJson> {
    try {
      return ordered(nlohmann::json::parse(body));
    } catch (const nlohmann::json::exception& e) {
      return fail(std::string("Invalid JSON: ") + e.what());
    }
  };
  auto first = clock_http_delete(state.link, base, "/api/v1/recorder/delete?file=" + query, 6000);
  if (first.sent && first.answer.status >= 200 && first.answer.status <= 299) return parse(first.answer.body);
  auto second = clock_http_delete(state.link, base, "/api/v1/recordings?name=" + query, 6000);
  if (!second.resolved) return fail(second.error);
  if (!second.sent) return fail("DELETE failed: " + second.error);
  return parse(second.answer.body);
}

Result<OJson> control_recorder_device(AppState& state, const std::string& action) {
  auto reply = clock_http_post_json(state.link, clock_base_url(state), "/api/v1/recorder/control",
                                    nlohmann::json{{"action", action}}, 5000);
  if (!reply) return fail(reply.message());
  return ordered(*reply);
}

Result<OJson> get_recorder_asr_config(AppState& state) {
  auto reply = clock_http_get_json(state.link, clock_base_url(state), "/api/v1/recorder/asr/config", 5000);
  if (!reply) return fail(reply.message());
  return ordered(*reply);
}

Result<OJson> save_recorder_asr_config(AppState& state, const nlohmann::json& config) {
  auto reply = clock_http_post_json(state.link, clock_base_url(state), "/api/v1/recorder/asr/config", config, 5000);
  if (!reply) return fail(reply.message());
  return ordered(*reply);
}

}  // namespace kh
