/*
 * Talks to the clock over HTTP about its recordings and its SD-card recorder. Every public call
 * picks a base URL with clock_base_url, checks any file name with plain_recording_name,
 * percent-encodes it into the query and turns the JSON reply into an ordered_json. Downloads go
 * through download_recording: it opens a PendingWav in the recordings folder, lets fetch_recording
 * stream one or two GETs into it (converting KLVY to WAV through KlvyWavStream when asked) and
 * renames the file over its final name only after a complete attempt. The clock-recording download
 * then transcribes the saved WAV locally, while the SD-file download asks the device for its
 * transcript and stores it beside the WAV.
 */
#include "recorder/clock_recordings.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <variant>

#include "state/app_state.h"
#include "core/json_limits.h"
#include "core/paths.h"
#include "core/settings.h"
#include "core/text.h"
#include "link/clock_http.h"
#include "recorder/clock_delete.h"
#include "recorder/klvy.h"
#include "recorder/notes_folder.h"
#include "recorder/recording_names.h"
#include "speech/recognition.h"
#include "core/json_record.h"

namespace kh {
namespace {

using OJson = nlohmann::ordered_json;

// Round-trips through compact text so the result is an ordered_json; members come out in the order
// the plain json dumps them, which for nlohmann::json is sorted by key.
OJson ordered(const nlohmann::json& value) { return OJson::parse(json_record::dump_compact(value)); }

// Checks two ranges: each byte below 0x20 or equal to 0x7F, then each two-byte UTF-8 sequence for
// U+0080..U+009F. For example the bytes C2 85 return true, while C2 A0 does not.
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
  // The joined path is tested even when the name was already checked, so this function alone keeps
  // the write inside `folder`; both failure texts carry the caller's prefix and the full path.
  if (path_leaves_folder(path, folder)) return fail(failure_prefix + path_text(path) + ": path leaves its folder");
  if (auto written = write_whole_file(path, bytes); !written)
    return fail(failure_prefix + path_text(path) + ": " + written.error());
  return {};
}

// Creates missing parents too; the error text is already prefixed, so callers can return it as it
// stands.
Status make_recordings_dir() {
  if (auto made = create_dir_all(recordings_dir()); !made) return fail("Failed creating recordings dir: " + made.error());
  return {};
}

// A WAV file being written in the recordings folder under a temporary name of its own, renamed
// over its real name only once complete; removed when it never was.
class PendingWav {
 public:
  // mkstemps replaces the six X characters and keeps the last 5 bytes, ".part", as suffix,
  // creating a name such as ".download-a1B2c3.part" exclusively; `pattern` then holds that real
  // name for the destructor and keep_as.
  static Result<std::unique_ptr<PendingWav>> open(const std::filesystem::path& folder) {
    std::string pattern = (folder / ".download-XXXXXX.part").string();
    int fd = ::mkstemps(pattern.data(), 5);
    if (fd < 0) return fail(path_text(folder) + ": " + std::strerror(errno));
    return std::unique_ptr<PendingWav>(new PendingWav(fd, pattern));
  }
  // Closes only a descriptor still open (keep_as sets -1) and removes the temporary name unless
  // keep_as renamed it, so any early return from a download leaves no partial file behind.
  ~PendingWav() {
    if (fd_ >= 0) ::close(fd_);
    if (!kept_) ::unlink(path_.c_str());
  }
  PendingWav(const PendingWav&) = delete;
  PendingWav& operator=(const PendingWav&) = delete;

  // Starts again from an empty file (a second download attempt).
  Status reset() {
    // size_ is zeroed along with the file so size() counts only the attempt now being written; the
    // offset is moved back because truncation alone leaves it at the old end.
    size_ = 0;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) return fail(std::strerror(errno));
    return {};
  }
  Status write(std::string_view bytes) {
    // Loops until every byte is written: short writes advance the view, EINTR retries, and a write
    // of zero bytes is reported as EIO because errno is not set then.
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return fail(std::strerror(n < 0 ? errno : EIO));
      bytes.remove_prefix(static_cast<std::size_t>(n));
      size_ += static_cast<std::uint64_t>(n);
    }
    return {};
  }
  Status write_at_start(std::string_view bytes) {
    // pwrite leaves the file offset and size_ unchanged and only overwrites the bytes at offset 0;
    // any short write counts as a failure.
    if (::pwrite(fd_, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size()))
      return fail(std::strerror(errno));
    return {};
  }
  std::uint64_t size() const { return size_; }
  // Gives the file its real name, replacing what had that name.
  Status keep_as(const std::filesystem::path& path) {
    // The descriptor is marked -1 even when close fails, so the destructor never closes it twice;
    // on a close or rename failure kept_ stays false and the destructor unlinks the temporary
    // file.
    if (::close(fd_) != 0) {
      fd_ = -1;
      return fail(std::strerror(errno));
    }
    fd_ = -1;
    if (::rename(path_.c_str(), path.c_str()) != 0) return fail(std::strerror(errno));
    kept_ = true;
    return {};
  }

 private:
  PendingWav(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
  std::uint64_t size_ = 0;
  bool kept_ = false;
};

// Why one download attempt failed: the request (a later attempt may serve), the recording's
// header, or the file being written.
enum class FetchFailure { request, header, file };
struct FetchError {
  FetchFailure kind;
  std::string text;
};

// One GET of a recording, its body streamed into `wav`: turned from KLVY into WAV on the way
// when `convert`, else kept as it came. The number of bytes received.
std::variant<std::uint64_t, FetchError> fetch_recording(AppState& state, const std::string& base,
                                                        const std::string& path, bool convert, PendingWav& wav) {
  // The same file serves a retry, so each attempt begins by emptying it.
  if (auto emptied = wav.reset(); !emptied) return FetchError{FetchFailure::file, emptied.error()};
  std::optional<std::string> file_error;
  // Records the file write error on its own so it can be told apart from a KLVY header error,
  // since the stream's sink is this same lambda.
  auto to_file = [&](std::string_view bytes) -> Status {
    Status written = wav.write(bytes);
    if (!written) file_error = written.error();
    return written;
  };
  KlvyWavStream stream(to_file);
  std::optional<std::string> header_error;
  auto got = clock_http_get_stream(state.link, base, path, 30000, kMaxRecordingDownloadBytes,
                                   [&](std::string_view piece) {
                                     // A refusal counts as a header error only when no file error
                                     // was recorded, because a failed write inside stream.feed
                                     // also makes feed fail; the boolean goes back to the HTTP
                                     // reader.
                                     Status fed = convert ? stream.feed(piece) : to_file(piece);
                                     if (!fed && !file_error) header_error = fed.error();
                                     return static_cast<bool>(fed);
                                   });
  // Checked in this order, before `got`, so a failure raised inside the callback keeps its own
  // kind and only request failures reach the caller's retry.
  if (file_error) return FetchError{FetchFailure::file, *file_error};
  if (header_error) return FetchError{FetchFailure::header, *header_error};
  if (!got) return FetchError{FetchFailure::request, got.error()};
  if (!convert) return *got;
  // finish can still write through to_file, hence the second file_error check; a header it returns
  // is written over the first bytes of the file.
  auto header = stream.finish();
  if (file_error) return FetchError{FetchFailure::file, *file_error};
  if (!header) return FetchError{FetchFailure::header, header.error()};
  if (*header) {
    if (auto written = wav.write_at_start(**header); !written) return FetchError{FetchFailure::file, written.error()};
  }
  return *got;
}

struct Downloaded {
  std::uint64_t received = 0;  // bytes of the recording as it came
  std::uint64_t written = 0;   // bytes of the WAV file
};

// Streams a recording into `saved`, a file of the recordings folder: the first path, then the
// second when the first request failed (not when its header did). Converted from KLVY on the
// first path, and on the second when `convert_second`. The file gets its name only once complete.
Result<Downloaded> download_recording(AppState& state, const std::string& base, const std::filesystem::path& saved,
                                      const std::string& first, const std::string& second, bool convert_second) {
  // The recording streams into a file of the folder as it arrives, so the folder comes first.
  if (auto made = make_recordings_dir(); !made) return Error{made.error()};
  const auto folder = recordings_dir();
  const std::string failure_prefix = "Failed saving WAV " + path_text(saved) + ": ";
  // Refuses a target outside the recordings folder before any file is opened or any request is
  // made.
  if (path_leaves_folder(saved, folder)) return fail(failure_prefix + "path leaves its folder");
  auto wav = PendingWav::open(folder);
  if (!wav) return fail(failure_prefix + wav.error());
  // The first path is always converted. Only a request failure on it leads to the second path,
  // which reuses the same temporary file; header and file failures end the download at once.
  auto fetched = fetch_recording(state, base, first, true, **wav);
  if (auto* error = std::get_if<FetchError>(&fetched); error && error->kind == FetchFailure::request)
    fetched = fetch_recording(state, base, second, convert_second, **wav);
  // File failures get the "Failed saving WAV <path>: " prefix; request and header texts are
  // returned as they came.
  if (auto* error = std::get_if<FetchError>(&fetched))
    return fail(error->kind == FetchFailure::file ? failure_prefix + error->text : error->text);
  // Taken before keep_as closes the file; `written` is size_, so bytes rewritten by write_at_start
  // are not counted again.
  const Downloaded done{std::get<std::uint64_t>(fetched), (*wav)->size()};
  if (auto kept = (*wav)->keep_as(saved); !kept) return fail(failure_prefix + kept.error());
  return done;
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
  // All checks are made on the trimmed text, so " a.klvy " passes as "a.klvy", while "x/../y"
  // fails.
  std::string trimmed = trim(name);
  if (trimmed.empty() || trimmed.find("..") != std::string::npos || trimmed.find('/') != std::string::npos ||
      trimmed.find('\\') != std::string::npos || has_control_char(trimmed))
    return std::nullopt;
  return trimmed;
}

Result<OJson> list_clock_recordings(AppState& state) {
  // A 5-second deadline; on failure the caller gets reply.message() without a prefix.
  auto reply = clock_http_get_json(state.link, clock_base_url(state), "/api/v1/recordings", 5000);
  if (!reply) return fail(reply.message());
  return ordered(*reply);
}

Result<OJson> download_and_transcribe_clock_recording(AppState& state, const std::string& raw_name) {
  auto name = plain_recording_name(raw_name);
  if (!name) return fail("Invalid recording filename");
  std::string base = clock_base_url(state);
  // The name is encoded once and used in both query strings; the WAV is named from klvy_stem of
  // the plain name.
  std::string query = percent_encode_component(*name);
  const auto saved = recordings_dir() / (klvy_stem(*name) + ".wav");
  // A ready WAV file from the second path is used as it comes.
  auto downloaded = download_recording(state, base, saved, "/api/v1/recordings/raw?name=" + query,
                                       "/api/v1/recordings/download?name=" + query, false);
  if (!downloaded) return Error{downloaded.error()};
  // The settings lock is read only after the download succeeded, and transcription reads the saved
  // WAV file, not the downloaded bytes.
  auto settings = state.settings.read();
  if (!settings) return fail("Settings lock poisoned");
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
  // Three failures stay apart: an unresolved host returns the resolver's text bare, a send failure
  // gets a prefix, and a status outside 200..299 reports only the code. A 2xx body must parse as
  // JSON.
  auto outcome = clock_http_delete(state.link, clock_base_url(state),
                                   "/api/v1/recordings?name=" + percent_encode_component(*name), 6000);
  if (!outcome.resolved) return fail(outcome.error);
  if (!outcome.sent) return fail("Delete recording failed: " + outcome.error);
  if (outcome.answer.status < 200 || outcome.answer.status > 299)
    return fail("Delete recording HTTP " + std::to_string(outcome.answer.status));
  try {
    return ordered(parse_outside_json(outcome.answer.body));
  } catch (const nlohmann::json::exception& e) {
    return fail(std::string("Invalid JSON reply: ") + e.what());
  }
}

Result<OJson> list_recorder_sd_files(AppState& state) {
  std::string base = clock_base_url(state);
  auto reply = clock_http_get_json(state.link, base, "/api/v1/recorder/files", 5000);
  if (reply) return ordered(*reply);
  // Any failure of the recorder listing, whatever its cause, falls back to the recordings listing;
  // only the fallback's error reaches the caller.
  auto fallback = clock_http_get_json(state.link, base, "/api/v1/recordings", 5000);
  if (!fallback) return fail(fallback.message());
  return ordered(*fallback);
}

Result<OJson> download_recorder_sd_file(AppState& state, const std::string& raw_name) {
  auto name = plain_recording_name(raw_name);
  if (!name) return fail("Invalid recording filename");
  std::string base = clock_base_url(state);
  std::string query = percent_encode_component(*name);
  const auto folder = recordings_dir();
  // The stem names both the WAV and the transcript text file.
  std::string stem = recording_stem(*name);
  // Both answers are converted: the recorder serves its KLVY files on either path.
  auto downloaded = download_recording(state, base, folder / (stem + ".wav"), "/api/v1/recorder/raw?file=" + query,
                                       "/api/v1/recordings/download?name=" + query, true);
  if (!downloaded) return Error{downloaded.error()};

  std::string transcript;
  std::optional<std::string> txt_path;
  // The transcript is optional: a failed request, a non-object reply or blank text leaves
  // transcript empty and saved_txt_path null without failing the download.
  auto text_reply = clock_http_get_json(state.link, base, "/api/v1/recorder/transcript?file=" + query, 5000);
  if (text_reply && text_reply->is_object()) {
    auto it = text_reply->find("text");
    if (it != text_reply->end() && it->is_string() && !trim(it->get<std::string>()).empty()) {
      transcript = it->get<std::string>();
      // The empty prefix goes unused because the write's error is discarded; only a successful
      // write sets txt_path.
      if (write_in_folder(folder, stem + ".txt", transcript, "")) txt_path = path_text(folder / (stem + ".txt"));
    }
  }
  OJson result = OJson::object();
  result["ok"] = true;
  result["name"] = *name;
  result["saved_wav_path"] = path_text(folder / (stem + ".wav"));
  result["saved_txt_path"] = txt_path ? OJson(*txt_path) : OJson(nullptr);
  // raw_bytes counts what came over the wire and wav_bytes the saved file's size; after conversion
  // these differ.
  result["raw_bytes"] = downloaded->received;
  result["wav_bytes"] = downloaded->written;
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
      return ordered(parse_outside_json(body));
    } catch (const nlohmann::json::exception& e) {
      return fail(std::string("Invalid JSON: ") + e.what());
    }
  };
  // The recorder path is accepted only when it was sent and answered 2xx. Any other outcome, even
  // an unresolved host, moves on to the recordings path, and only that second request's resolve
  // and send failures are reported.
  auto first = clock_http_delete(state.link, base, "/api/v1/recorder/delete?file=" + query, 6000);
  if (first.sent && first.answer.status >= 200 && first.answer.status <= 299) return parse(first.answer.body);
  auto second = clock_http_delete(state.link, base, "/api/v1/recordings?name=" + query, 6000);
  if (!second.resolved) return fail(second.error);
  if (!second.sent) return fail("DELETE failed: " + second.error);
  return parse(second.answer.body);
}

// The control call and both ASR config calls share one shape: one request with a 5-second
// deadline, its message on failure, and the reply reordered on success.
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
