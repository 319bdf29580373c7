#pragma once
// The device editions' tools: the Quillon macro keys, the Rastovel ticker's test order, and the
// Marisole recorder's file list and delete. Each starts from `resolve_device_url`.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/json_record.h"
#include "core/result.h"

namespace kh {

struct AppState;

struct QuillonMacroSlot {
  std::uint8_t slot = 0;
  std::string label;
  std::string action;
  std::string keys;

  static const json_record::RecordLayout<QuillonMacroSlot>& record_layout();
};

struct RecorderFileEntry {
  std::string name;
  std::uint64_t size_bytes = 0;
  double duration_sec = 0;
  std::vector<double> bookmarks_sec;
  std::string format;

  static const json_record::RecordLayout<RecorderFileEntry>& record_layout();
};

struct RecorderFilesResponse {
  bool ok = false;
  std::string device_url;
  std::string storage;
  std::uint64_t free_kb = 0;
  std::uint64_t total_kb = 0;
  bool recording = false;
  std::vector<RecorderFileEntry> files;

  static const json_record::RecordLayout<RecorderFilesResponse>& record_layout();
};

// Count 1..6, then per entry range 0..5 before duplicates; labels, actions and keys normalised;
// sorted by slot.
Result<std::vector<QuillonMacroSlot>> validate_macro_slots(std::vector<QuillonMacroSlot> slots);

// {ok, device_url, macros}.
Result<nlohmann::ordered_json> quillon_fetch_macros(AppState& state, const std::optional<std::string>& device_url);
Result<nlohmann::ordered_json> quillon_save_macros(AppState& state, const std::optional<std::string>& device_url,
                                                   const std::vector<QuillonMacroSlot>& macros);
// A CommandResult with the device's reply as data.
Result<nlohmann::ordered_json> trigger_rastovel_test_webhook(AppState& state, const std::optional<std::string>& device_url,
                                                             const std::optional<std::string>& amount,
                                                             const std::optional<std::string>& currency,
                                                             const std::optional<std::string>& label);
Result<nlohmann::ordered_json> recorder_list_files(AppState& state, const std::optional<std::string>& device_url);
Result<nlohmann::ordered_json> recorder_delete_file(AppState& state, const std::optional<std::string>& device_url,
                                                   const std::string& file_name);

}  // namespace kh
