#pragma once
// Local speech recognition with the whisper.cpp program and one of three model files: the folder
// for both, the fixed model catalogue, downloads checked against the published SHA-1, the
// program search and its run.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>
#include "core/result.h"

namespace kh {

struct LocalAsrModel {
  std::string id;
  std::string label;
  std::string filename;
  std::uint32_t size_mb = 0;
  bool recommended = false;
  std::string download_url;
  bool installed = false;
  std::string local_path;

};

struct LocalAsrStatus {
  bool ok = true;
  bool cli_available = false;
  std::string cli_path;
  std::string models_dir;
  std::optional<std::string> active_model_id;
  std::vector<LocalAsrModel> models;
  std::string install_hint;
};

// One catalogue row as the downloader needs it.
struct ModelSource {
  std::string id;
  std::string filename;
  std::string url;
  std::string sha1;  // lower-case hex of the published file
};

// The download's answer: {"ok", "model_id", "saved_path", "bytes"}.
struct ModelDownload {
  std::string model_id;
  std::filesystem::path saved_path;
  std::uint64_t bytes = 0;
};

// Bytes written so far and the total the repository announced (0 when it did not).
using DownloadProgress = std::function<void(std::uint64_t bytes, std::uint64_t total_bytes)>;

// $APPDATA/Kalvory/local_asr, else $HOME/.kalvory/local_asr, else local_asr in a folder only this
// user can reach (the private run-time folder).
std::filesystem::path local_asr_dir();
std::filesystem::path local_asr_models_dir();

// The repository base in use: KALVORY_MODEL_REPO_URL when set (mirrors, tests), ending in "/".
std::string model_repository_base();

// Only the program folder and absolute PATH entries are searched, never the current folder; a
// program that another user could change or replace, itself or through any folder or link on the
// way to it, is passed over. Gives the resolved path (links followed), the one to run.
std::optional<std::filesystem::path> find_whisper_cli();

LocalAsrStatus local_asr_catalog();
nlohmann::ordered_json local_asr_status_json(const LocalAsrStatus& status);

// The catalogue row of a trimmed, exactly matching id ("Unknown local ASR model id: {}").
Result<ModelSource> model_source(const std::string& model_id);

// Streams the file to "{filename}.part", checks size and SHA-1, renames it into place. A second
// download of a model already downloading fails with "Model download already running: {}".
Result<ModelDownload> download_model(const ModelSource& source, const DownloadProgress& progress);

// Deletes an installed model; true also when it is not on disk.
Status delete_local_asr_model(const std::string& model_id);

// Runs the program on a WAV file (killed past its deadline) and joins its trimmed output lines.
Result<std::string> run_whisper_cli(const std::filesystem::path& cli, const std::filesystem::path& model,
                                    const std::filesystem::path& wav);

// Nothing when no program or no installed model is found; else the run's result. Blocking.
std::optional<Result<std::string>> transcribe_with_local_whisper(const std::filesystem::path& wav);

}  // namespace kh
