/*
 * Manages local speech recognition through whisper.cpp's command-line program: a fixed catalogue
 * of three models, finding a whisper-cli that passes the ownership checks, downloading a model
 * with a checksum check, deleting it, and transcribing a WAV. A download streams into a ".part"
 * file beside the target and is hashed as each chunk is written. It is renamed to the model's
 * filename only after the status, size and SHA-1 pass, so this code only ever puts a checked file
 * under the final name. The catalogue and transcription look at the disk on every call; the only
 * state kept between calls is the set of models being downloaded.
 */
#include "speech/local_models.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "core/cli_discovery.h"
#include "core/paths.h"
#include "core/text.h"
#include "platform/child_process.h"
#include "platform/runtime_dir.h"
#include "speech/speech_http.h"
#include "speech/temp_files.h"
#include "net/curl_library.h"
#include "net/curl_owner_check.h"
#include "net/http_client.h"
#include "net/http_reason.h"

namespace kh {

namespace {

namespace fs = std::filesystem;

// Shared by the installed check, which needs strictly more than this, and the download check,
// which rejects fewer bytes.
constexpr std::uint64_t kInstalledMinBytes = 1000000;  // a smaller file is a failed download
constexpr const char* kDefaultModelRepository = "https://huggingface.co/ggerganov/";
constexpr const char* kInstallHint =
    "Build whisper.cpp's whisper-cli and place it in ~/.kalvory/local_asr/bin/ (or in a folder on PATH)";

// `size_mb` is only reported to the caller; `sha1` is the expected digest in hex, compared after
// lowercasing.
struct CatalogueRow {
  const char* id;
  const char* label;
  const char* filename;
  std::uint32_t size_mb;
  bool recommended;
  const char* sha1;
};

// Order matters: the first installed row becomes the active model and is the one transcription
// uses.
constexpr CatalogueRow kCatalogue[] = {
    {"small-q5_1", "Whisper Small Q5 (中英均衡 · 推荐)", "ggml-small-q5_1.bin", 190, true,
     "6fe57ddcfdd1c6b07cdcc73aaf620810ce5fc771"},
    {"base", "Whisper Base (轻量极速)", "ggml-base.bin", 148, false, "465707469ff3a37a2b9b8d8f89f2f99de7299dac"},
    {"large-v3-turbo-q5_0", "Whisper Large-v3-Turbo Q5 (高精度)", "ggml-large-v3-turbo-q5_0.bin", 574, false,
     "e050f7970618a659205450ad97eb95a18d69c9ee"},
};

// Joins the repository base, which always ends in a slash, the fixed path into the file store, and
// the row's filename.
std::string download_url(const CatalogueRow& row) {
  return model_repository_base() + "whisper.cpp/resolve/main/" + row.filename;
}

// Follows links; any filesystem error, a non-regular file, or a size of 1,000,000 bytes or fewer
// counts as not installed.
bool installed_file(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  const auto size = fs::file_size(path, ec);
  return !ec && size > kInstalledMinBytes;
}

// One download per model at a time.
std::mutex downloads_mutex;
// Ids of models being downloaded; a second request for the same id fails while the first runs, but
// different ids may download at once.
std::set<std::string> downloads_running;

// Made only after the id was inserted, so it erases this call's entry on every return path.
struct DownloadGuard {
  std::string id;
  ~DownloadGuard() {
    std::lock_guard lock(downloads_mutex);
    downloads_running.erase(id);
  }
};

// State shared by the write and progress callbacks. `file` stays null until the first body bytes
// of a 2xx reply; the two error fields record why the writer returned 0 and so aborted the
// transfer.
struct Transfer {
  std::FILE* file = nullptr;
  EVP_MD_CTX* sha1 = nullptr;
  std::uint64_t bytes = 0;
  std::optional<std::string> write_error;
  const DownloadProgress* progress = nullptr;
  fs::path part;
  std::optional<std::string> create_error;
};

// libcurl's progress callback: nothing is reported before the first byte, an unknown or negative
// total is passed as 0, and returning 0 lets the transfer go on.
int on_progress(void* user, curl_off_t total, curl_off_t now, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  if (t->progress != nullptr && *t->progress && now > 0)
    (*t->progress)(static_cast<std::uint64_t>(now), static_cast<std::uint64_t>(std::max<curl_off_t>(total, 0)));
  return 0;
}

// The partial download, created as every file of the data folder is; the system's error text.
Result<std::FILE*> open_partial_file(const fs::path& part) {
  auto fd = open_file_for_writing(part);
  if (!fd) return Error{fd.error()};
  // On failure errno is saved before close, which may change it, and the descriptor is closed so
  // it does not leak.
  std::FILE* file = ::fdopen(*fd, "wb");
  if (file == nullptr) {
    const int err = errno;
    ::close(*fd);
    return fail(std::strerror(err));
  }
  return file;
}

// Two lowercase hex digits per byte: a 20-byte SHA-1 gives 40 characters, the form the catalogue
// is compared in.
std::string hex(const unsigned char* digest, unsigned length) {
  std::string out;
  for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
  return out;
}

// The program a candidate path leads to, by the rule of the hook scripts: every folder, link and
// link target on the way belongs to the user or root and none can be written by others (else they
// could put their own program there or point a link at one). The resolved path is the one run, so
// that a link cannot be swapped between the check and the run.
std::optional<fs::path> trusted_program(const fs::path& candidate) {
  auto resolved = trusted_script_path(candidate);
  if (!resolved) return std::nullopt;
  struct stat file {};
  if (::stat(resolved->c_str(), &file) != 0 || !S_ISREG(file.st_mode)) return std::nullopt;
  return resolved;
}

}  // namespace

// Tried in order, skipping unset or empty variables: APPDATA, HOME, a private runtime folder, the
// parent of a temporary path, and last a fixed path under /nonexistent.
fs::path local_asr_dir() {
  if (const char* appdata = std::getenv("APPDATA"); appdata != nullptr && *appdata != '\0')
    return fs::path(appdata) / "Kalvory" / "local_asr";
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return fs::path(home) / ".kalvory" / "local_asr";
  // Without a home, a folder only this user can reach: a fixed name in the shared temporary folder
  // could be made first by someone else, with a program of theirs in its bin/.
  if (auto folder = platform::private_runtime_dir()) return *folder / "local_asr";
  if (auto file = temp_file_path("local_asr", "d")) return file->parent_path() / "local_asr";
  return fs::path("/nonexistent") / "kalvory_local_asr";
}

fs::path local_asr_models_dir() { return local_asr_dir() / "models"; }

// A whitespace-only override is ignored; the trailing slash lets download_url append a path, and
// `base` is never empty when back() is read.
std::string model_repository_base() {
  std::string base = kDefaultModelRepository;
  if (const char* custom = std::getenv("KALVORY_MODEL_REPO_URL"); custom != nullptr && !trim(custom).empty())
    base = trim(custom);
  if (base.back() != '/') base += '/';
  return base;
}

std::optional<fs::path> find_whisper_cli() {
  // Candidates in order: the local bin folder's whisper-cli and main, then whisper-cli and
  // whisper-cpp in each PATH folder; the first that passes trusted_program wins.
  std::vector<fs::path> candidates = {local_asr_dir() / "bin" / "whisper-cli", local_asr_dir() / "bin" / "main"};
  if (const char* path = std::getenv("PATH"); path != nullptr) {
    std::string_view rest(path);
    while (true) {
      // On the last entry find returns npos and substr takes the rest; for PATH "/usr/bin::bin"
      // only /usr/bin is searched, the empty and relative entries being skipped.
      const auto colon = rest.find(':');
      const fs::path entry(rest.substr(0, colon));
      // A relative entry (or an empty one, meaning the current folder) would run whatever program
      // the current folder holds.
      if (entry.is_absolute()) {
        candidates.push_back(entry / "whisper-cli");
        candidates.push_back(entry / "whisper-cpp");
      }
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const auto& candidate : candidates)
    if (auto program = trusted_program(candidate)) return program;
  return std::nullopt;
}

LocalAsrStatus local_asr_catalog() {
  LocalAsrStatus status;
  const fs::path models = local_asr_models_dir();
  const auto cli = find_whisper_cli();
  status.cli_available = cli.has_value();
  status.cli_path = cli ? cli->string() : "";
  status.models_dir = models.string();
  status.install_hint = kInstallHint;
  for (const auto& row : kCatalogue) {
    LocalAsrModel model{row.id, row.label, row.filename, row.size_mb, row.recommended, download_url(row), false,
                        (models / row.filename).string()};
    model.installed = installed_file(models / row.filename);
    // The active model is the first installed row in catalogue order, the same one
    // transcribe_with_local_whisper picks.
    if (model.installed && !status.active_model_id) status.active_model_id = model.id;
    status.models.push_back(std::move(model));
  }
  return status;
}

nlohmann::ordered_json local_asr_status_json(const LocalAsrStatus& status) {
  nlohmann::ordered_json models = nlohmann::ordered_json::array();
  for (const auto& m : status.models) {
    nlohmann::ordered_json row;
    row["id"] = m.id;
    row["label"] = m.label;
    row["filename"] = m.filename;
    row["size_mb"] = m.size_mb;
    row["recommended"] = m.recommended;
    row["download_url"] = m.download_url;
    row["installed"] = m.installed;
    row["local_path"] = m.local_path;
    models.push_back(std::move(row));
  }
  nlohmann::ordered_json out;
  out["ok"] = status.ok;
  out["cli_available"] = status.cli_available;
  out["cli_path"] = status.cli_path;
  out["models_dir"] = status.models_dir;
  out["active_model_id"] = status.active_model_id ? nlohmann::ordered_json(*status.active_model_id) : nullptr;
  out["models"] = std::move(models);
  out["install_hint"] = status.install_hint;
  return out;
}

Result<ModelSource> model_source(const std::string& model_id) {
  const std::string wanted = trim(model_id);
  for (const auto& row : kCatalogue)
    if (wanted == row.id) return ModelSource{row.id, row.filename, download_url(row), row.sha1};
  return fail("Unknown local ASR model id: " + model_id);
}

// Blocking. Claims the id, sets up curl and SHA-1, streams into the partial file, then checks
// status, errors, size and digest before renaming into place.
Result<ModelDownload> download_model(const ModelSource& source, const DownloadProgress& progress) {
  {
    std::lock_guard lock(downloads_mutex);
    if (!downloads_running.insert(source.id).second) return fail("Model download already running: " + source.id);
  }
  DownloadGuard guard{source.id};

  const fs::path models = local_asr_models_dir();
  if (auto made = create_dir_all(models); !made) return fail("Failed creating models dir: " + made.error());
  const fs::path target = models / source.filename;
  const fs::path part = models / (source.filename + ".part");

  auto library = curl_library();
  if (!library) return fail("HTTP client init failed: " + library.error());
  const CurlFunctions& api = **library;
  CURL* curl = api.curl_easy_init();
  if (curl == nullptr) return fail("HTTP client init failed: curl_easy_init failed");
  std::unique_ptr<CURL, void (*)(CURL*)> handle(curl, api.curl_easy_cleanup);
  std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha1(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha1 || EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1) return fail("HTTP client init failed: no SHA-1");

  // The headers come first: the partial file is created only once a 2xx status is known.
  struct HeaderState {
    long status = 0;
    bool checked = false;
    bool rejected = false;
    Transfer* transfer = nullptr;
    CURL* curl = nullptr;
  };
  Transfer transfer;
  transfer.sha1 = sha1.get();
  transfer.progress = &progress;
  transfer.part = part;
  HeaderState head{0, false, false, &transfer, curl};

  // The unary plus turns the captureless lambda into a plain function pointer, as the C callback
  // needs. Returning fewer bytes than given makes libcurl abort the transfer, which is how a
  // non-2xx status or a file error stops it.
  auto write = +[](char* data, std::size_t size, std::size_t count, void* user) -> std::size_t {
    auto* h = static_cast<HeaderState*>(user);
    Transfer& t = *h->transfer;
    if (!h->checked) {
      h->checked = true;
      (*curl_library())->curl_easy_getinfo(h->curl, CURLINFO_RESPONSE_CODE, &h->status);
      if (h->status < 200 || h->status > 299) {
        h->rejected = true;
        return 0;
      }
      auto opened = open_partial_file(t.part);
      if (!opened) {
        t.create_error = opened.error();
        return 0;
      }
      t.file = *opened;
    }
    const std::size_t n = size * count;
    if (std::fwrite(data, 1, n, t.file) != n) {
      t.write_error = std::strerror(errno);
      return 0;
    }
    // Hashed only after a full write, so the digest covers exactly the bytes on disk.
    EVP_DigestUpdate(t.sha1, data, n);
    t.bytes += n;
    return n;
  };

  // At most four progress reports a second, and the last one.
  auto last_report = std::chrono::steady_clock::time_point{};
  // The first report always passes, since last_report starts at the clock's epoch; reports within
  // 250 ms of the last are dropped, and the final count is sent unthrottled after the transfer.
  DownloadProgress throttled = [&](std::uint64_t bytes, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    if (now - last_report < std::chrono::milliseconds(250)) return;
    last_report = now;
    if (progress) progress(bytes, total);
  };
  // Replaces the caller's callback set above, so on_progress goes through the throttle.
  transfer.progress = &throttled;

  api.curl_easy_setopt(curl, CURLOPT_URL, source.url.c_str());
  api.curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  api.curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);  // the repository redirects to its file store
  api.curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 5L);
  // The first request may use http or https but redirects only https, so a hop cannot drop to
  // plain http; at most five hops are followed.
  api.curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
  api.curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  // As in http_send: a repository on this machine is never reached through a proxy.
  if (url_host_is_loopback(source.url)) api.curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Whatever end on loopback a hop reaches, a repository or a proxy of the environment, it is
  // judged as a local service: the user's, root's or a system account's.
  LoopbackOwnerCheck owner_check{platform::LoopbackOwners::services, {}};
  // If the owner check cannot be installed, the download is refused before anything is sent.
  if (!check_loopback_end_before_sending(api, curl, owner_check))
    return fail("HTTP client init failed: libcurl cannot check a service before sending");
  // Seconds for the whole transfer: the 574 MB model must average about 0.96 MB/s to finish within
  // 600 s.
  api.curl_easy_setopt(curl, CURLOPT_TIMEOUT, 600L);
  api.curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write);
  api.curl_easy_setopt(curl, CURLOPT_WRITEDATA, &head);
  api.curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  api.curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, on_progress);
  api.curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &transfer);
  const CURLcode rc = api.curl_easy_perform(curl);
  // When the writer never ran (an empty body, or a failure before any body) the status is read
  // here.
  if (head.status == 0) api.curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &head.status);

  // Flushes and fsyncs before closing so the data is on disk before the rename; errno is read
  // before fclose can change it.
  auto close_file = [&]() -> Status {
    if (transfer.file == nullptr) return {};
    const bool flushed = std::fflush(transfer.file) == 0 && fsync(fileno(transfer.file)) == 0;
    const std::string reason = flushed ? "" : std::strerror(errno);
    std::fclose(transfer.file);
    transfer.file = nullptr;
    if (!flushed) return fail("Disk flush failed: " + reason);
    return {};
  };

  // The status is checked first: a non-2xx reply with an empty body never reached the writer, so
  // `rejected` alone would miss it.
  if (head.rejected || (rc == CURLE_OK && (head.status < 200 || head.status > 299))) {
    (void)close_file();
    return fail(fmt::format("Download HTTP {} from {}", http_status_line_text(head.status), source.url));
  }
  if (transfer.create_error) return fail(fmt::format("Failed creating {}: {}", part.string(), *transfer.create_error));
  if (transfer.write_error) {
    (void)close_file();
    return fail("Disk write failed: " + *transfer.write_error);
  }
  if (rc != CURLE_OK) {
    (void)close_file();
    // An owner refusal is named first; status 0 means no reply came at all, and any other status
    // means the body broke off midway.
    if (!owner_check.refusal.empty()) return fail("Download request failed: " + owner_check.refusal);
    if (head.status == 0) return fail(std::string("Download request failed: ") + api.curl_easy_strerror(rc));
    return fail(std::string("Stream read failed: ") + api.curl_easy_strerror(rc));
  }
  // Creating the empty file anyway means the size check below removes it with a "too small (0 B)"
  // error.
  if (transfer.file == nullptr) {
    // A 2xx reply with an empty body never reached the writer: the partial file is empty.
    auto opened = open_partial_file(part);
    if (!opened) return fail(fmt::format("Failed creating {}: {}", part.string(), opened.error()));
    transfer.file = *opened;
  }
  if (auto closed = close_file(); !closed) return closed.error().empty() ? fail("Disk flush failed") : Error{closed.error()};
  // The final report, with the total equal to the bytes received.
  if (progress) progress(transfer.bytes, transfer.bytes);

  std::error_code ec;
  // The size is checked before the digest, and both failures remove the partial file.
  if (transfer.bytes < kInstalledMinBytes) {
    fs::remove(part, ec);
    return fail(fmt::format("Downloaded file too small ({} B)", transfer.bytes));
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned length = 0;
  EVP_DigestFinal_ex(sha1.get(), digest, &length);
  const std::string got = hex(digest, length);
  if (got != ascii_lower(source.sha1)) {
    fs::remove(part, ec);
    return fail(fmt::format("Downloaded file checksum mismatch (expected {} got {})", ascii_lower(source.sha1), got));
  }
  // Replaces an older file of the same name; both paths lie in the models folder.
  fs::rename(part, target, ec);
  if (ec) return fail("Finalize rename failed: " + ec.message());
  return ModelDownload{source.id, target, transfer.bytes};
}

Status delete_local_asr_model(const std::string& model_id) {
  auto source = model_source(model_id);
  if (!source) return Error{source.error()};
  const fs::path path = local_asr_models_dir() / source->filename;
  std::error_code ec;
  // symlink_status counts a dangling link as present, and remove then deletes the link itself
  // rather than its target; a missing file is success.
  if (!fs::exists(fs::symlink_status(path, ec))) return {};  // not on disk
  if (!fs::remove(path, ec) && ec) return fail("Failed deleting model: " + ec.message());
  return {};
}

Result<std::string> run_whisper_cli(const fs::path& cli, const fs::path& model, const fs::path& wav) {
  platform::ChildRun run;
  // Run without a shell; "-l auto" leaves the choice of language to the program.
  run.argv = {cli.string(), "-m", model.string(), "-f", wav.string(), "-nt", "-np", "-l", "auto"};
  run.deadline = std::chrono::minutes(5);
  auto out = platform::run_child(run);
  if (!out) {
    // A run past the deadline gives an error starting "timed out", reported as such rather than as
    // a spawn failure.
    if (out.error().starts_with("timed out")) return fail("whisper-cli " + out.error());
    return fail("whisper-cli spawn failed: " + out.error());
  }
  if (out->exit_code != 0) return fail(fmt::format("whisper-cli exited {}: {}", out->exit_code, trim(to_valid_utf8(out->err))));
  std::string text;
  const std::string decoded = to_valid_utf8(out->out);
  std::size_t start = 0;
  // Lines are trimmed, empty ones dropped, and the rest joined by single spaces: "Hello\n\n world
  // \n" gives "Hello world". The `<=` lets a last line without a newline through.
  while (start <= decoded.size()) {
    std::size_t end = decoded.find('\n', start);
    if (end == std::string::npos) end = decoded.size();
    const std::string line = trim(std::string_view(decoded).substr(start, end - start));
    if (!line.empty()) text += (text.empty() ? "" : " ") + line;
    start = end + 1;
  }
  return text;
}

// Nothing when no program or no installed model is found; otherwise the result of one run with the
// first installed model, failures included.
std::optional<Result<std::string>> transcribe_with_local_whisper(const fs::path& wav) {
  const auto cli = find_whisper_cli();
  if (!cli) return std::nullopt;
  const LocalAsrStatus status = local_asr_catalog();
  for (const auto& model : status.models)
    if (model.installed) return run_whisper_cli(*cli, model.local_path, wav);
  return std::nullopt;
}

}  // namespace kh
