/*
 * Holds the JSON layouts for Quillon macro slots and Marisole recorder listings, and the calls
 * that use them over HTTP. Each public call resolves a base URL with resolve_device_url and sends
 * one request through clock_http_get_json, clock_http_post_json or clock_http_delete. Replies with
 * a known shape are read through json_record layouts built once in function-local statics. Macro
 * lists pass through validate_macro_slots before sending and when read back, and in the macro and
 * delete calls a reply whose ok member is false becomes a failure carrying its error member.
 */
#include "recorder/editions.h"

#include <algorithm>
#include <set>

#include "state/app_state.h"
#include "core/command_result.h"
#include "core/json_limits.h"
#include "core/text.h"
#include "link/clock_http.h"
#include "recorder/clock_delete.h"
#include "recorder/device_url.h"
#include "recorder/recording_names.h"

namespace kh {
namespace {

using json_record::field;
using OJson = nlohmann::ordered_json;

// A list of doubles where null reads as empty.
json_record::Field<RecorderFileEntry> bookmarks_field() {
  // Wraps the generated reader: a null value clears the list, and anything else still goes through
  // the strict reader, so a non-array value still fails.
  auto f = field("bookmarks_sec", &RecorderFileEntry::bookmarks_sec);
  auto strict = f.read;
  f.read = [strict](RecorderFileEntry& r, const json_record::Json& j, const json_record::ReadCtx& ctx) -> Status {
    if (j.is_null()) {
      r.bookmarks_sec.clear();
      return {};
    }
    return strict(r, j, ctx);
  };
  return f;
}

json_record::Field<RecorderFilesResponse> files_field() {
  auto f = field("files", &RecorderFilesResponse::files);
  auto strict = f.read;
  // Same wrapper for the file list, so a listing with "files": null reads as having no files
  // instead of failing.
  f.read = [strict](RecorderFilesResponse& r, const json_record::Json& j, const json_record::ReadCtx& ctx) -> Status {
    if (j.is_null()) {
      r.files.clear();
      return {};
    }
    return strict(r, j, ctx);
  };
  return f;
}

OJson macros_json(const std::vector<QuillonMacroSlot>& macros) {
  OJson list = OJson::array();
  for (const auto& m : macros) list.push_back(json_record::to_json(m));
  return list;
}

OJson macros_reply(const std::string& base, const std::vector<QuillonMacroSlot>& macros) {
  OJson reply = OJson::object();
  reply["ok"] = true;
  reply["device_url"] = base;
  reply["macros"] = macros_json(macros);
  return reply;
}

// Only a string error member is used; a missing member or any other type gives the fallback.
std::string error_member(const nlohmann::json& reply, const char* fallback) {
  auto it = reply.find("error");
  if (it != reply.end() && it->is_string()) return it->get<std::string>();
  return fallback;
}

// True only for an ok member that is the boolean false; a missing ok, or ok given as 0 or "false",
// does not count as failure.
bool ok_is_false(const nlohmann::json& reply) {
  auto it = reply.find("ok");
  return it != reply.end() && it->is_boolean() && !it->get<bool>();
}

// Trims first, so "  " yields the fallback and " EUR " yields "EUR".
std::string text_or(const std::optional<std::string>& value, const char* fallback) {
  std::string trimmed = value ? trim(*value) : std::string();
  return trimmed.empty() ? std::string(fallback) : trimmed;
}

}  // namespace

const json_record::RecordLayout<QuillonMacroSlot>& QuillonMacroSlot::record_layout() {
  using R = QuillonMacroSlot;
  // Built on the first call and shared by every later read and write of this type.
  static const json_record::RecordLayout<R> layout{
      "QuillonMacroSlot",
      {field("slot", &R::slot), field("label", &R::label), field("action", &R::action), field("keys", &R::keys)},
      [] { return R{}; }};
  return layout;
}

const json_record::RecordLayout<RecorderFileEntry>& RecorderFileEntry::record_layout() {
  using R = RecorderFileEntry;
  static const json_record::RecordLayout<R> layout{
      "RecorderFileEntry",
      {field("name", &R::name), field("size_bytes", &R::size_bytes), field("duration_sec", &R::duration_sec),
       bookmarks_field(), field("format", &R::format)},
      [] { return R{}; }};
  return layout;
}

const json_record::RecordLayout<RecorderFilesResponse>& RecorderFilesResponse::record_layout() {
  using R = RecorderFilesResponse;
  static const json_record::RecordLayout<R> layout{
      "RecorderFilesResponse",
      {field("ok", &R::ok), field("device_url", &R::device_url), field("storage", &R::storage),
       field("free_kb", &R::free_kb), field("total_kb", &R::total_kb), field("recording", &R::recording),
       files_field()},
      [] { return R{}; }};
  return layout;
}

Result<std::vector<QuillonMacroSlot>> validate_macro_slots(std::vector<QuillonMacroSlot> slots) {
  // All checks run before any entry is changed, so a failure returns nothing normalized. Because
  // slot is an unsigned 8-bit value, the > 5 test covers every out-of-range index.
  if (slots.empty() || slots.size() > 6)
    return fail("Quillon 宏槽位数量必须为 1~6 个，当前为 " + std::to_string(slots.size()));
  std::set<int> seen;
  for (const auto& s : slots) {
    if (s.slot > 5) return fail("宏槽位索引越界: " + std::to_string(s.slot) + "（允许范围 0..5）");
    if (!seen.insert(s.slot).second) return fail("存在重复的宏槽位编号: " + std::to_string(s.slot));
  }
  for (auto& s : slots) {
    std::string label = trim(s.label);
    // An empty label becomes "KEY " plus slot+1, so slot 0 gets "KEY 1". Other labels are cut to
    // 32 UTF-8 characters and keys to 64, and a blank action becomes "hotkey".
    s.label = label.empty() ? "KEY " + std::to_string(s.slot + 1) : first_utf8_chars(label, 32);
    std::string action = trim(s.action);
    s.action = action.empty() ? "hotkey" : action;
    s.keys = first_utf8_chars(trim(s.keys), 64);
  }
  std::sort(slots.begin(), slots.end(), [](const auto& a, const auto& b) { return a.slot < b.slot; });
  return slots;
}

Result<OJson> quillon_fetch_macros(AppState& state, const std::optional<std::string>& device_url) {
  auto base = resolve_device_url(device_url, state);
  if (!base) return Error{base.error()};
  auto reply = clock_http_get_json(state.link, *base, "/api/v1/quillon/macros", 2500);
  if (!reply) return fail(reply.message());
  std::vector<QuillonMacroSlot> macros;
  // A reply that is not an object, lacks macros or holds an empty list gives an empty macros
  // array. An empty list skips validation, which would reject a count of 0.
  if (reply->is_object()) {
    if (ok_is_false(*reply)) return fail("Quillon 返回错误: " + error_member(*reply, "device_returned_error"));
    if (auto it = reply->find("macros"); it != reply->end()) {
      auto read = json_record::from_json<std::vector<QuillonMacroSlot>>(*it);
      if (!read) return fail("解析 Quillon 宏列表失败: " + read.error());
      if (!read->empty()) {
        auto valid = validate_macro_slots(std::move(*read));
        if (!valid) return Error{valid.error()};
        macros = std::move(*valid);
      }
    }
  }
  return macros_reply(*base, macros);
}

Result<OJson> quillon_save_macros(AppState& state, const std::optional<std::string>& device_url,
                                  const std::vector<QuillonMacroSlot>& macros) {
  auto base = resolve_device_url(device_url, state);
  if (!base) return Error{base.error()};
  // Validation happens before anything is sent, so an invalid list never reaches the device.
  auto valid = validate_macro_slots(macros);
  if (!valid) return Error{valid.error()};
  // A plain json keeps its keys in byte order: each entry goes out as action, keys, label, slot.
  nlohmann::json entries = nlohmann::json::array();
  for (const auto& m : *valid)
    entries.push_back(nlohmann::json{{"slot", m.slot}, {"label", m.label}, {"action", m.action}, {"keys", m.keys}});
  auto reply = clock_http_post_json(state.link, *base, "/api/v1/quillon/macros", nlohmann::json{{"macros", entries}}, 3000);
  if (!reply) return fail(reply.message());
  // A non-object reply, or one without macros, keeps the list that was sent.
  std::vector<QuillonMacroSlot> chosen = *valid;
  if (reply->is_object()) {
    if (ok_is_false(*reply)) return fail("保存 Quillon 宏配置失败: " + error_member(*reply, "save_macros_failed"));
    if (auto it = reply->find("macros"); it != reply->end()) {
      // The device's own list wins only when it reads and validates; otherwise what was sent.
      if (auto read = json_record::from_json<std::vector<QuillonMacroSlot>>(*it)) {
        if (auto device = validate_macro_slots(std::move(*read))) chosen = std::move(*device);
      }
    }
  }
  return macros_reply(*base, chosen);
}

Result<OJson> trigger_rastovel_test_webhook(AppState& state, const std::optional<std::string>& device_url,
                                            const std::optional<std::string>& amount,
                                            const std::optional<std::string>& currency,
                                            const std::optional<std::string>& label) {
  auto base = resolve_device_url(device_url, state);
  if (!base) return Error{base.error()};
  // Blank arguments get fixed defaults; the amount text fills both amount and amount_display, and
  // the currency fills both currency and symbol.
  std::string amount_text = text_or(amount, "$199.00");
  std::string currency_text = text_or(currency, "USD");
  std::string label_text = text_or(label, "Kalvory Test Order");
  nlohmann::json event{{"event", "order.paid"},         {"source", "tasklamp-workshop"},
                       {"amount", amount_text},          {"amount_display", amount_text},
                       {"currency", currency_text},      {"symbol", currency_text},
                       {"label", label_text},            {"chime", "chaching"}};
  auto reply = clock_http_post_json(state.link, *base, "/api/v1/ticker/webhook", event, 3000);
  if (!reply) return fail(reply.message());
  // The device's reply travels unchanged as the result's data.
  CommandResult result{true, "http", "Rastovel test webhook sent (" + amount_text + " · " + label_text + ")", *reply};
  return command_result_value(result);
}

Result<OJson> recorder_list_files(AppState& state, const std::optional<std::string>& device_url) {
  auto base = resolve_device_url(device_url, state);
  if (!base) return Error{base.error()};
  auto reply = clock_http_get_json(state.link, *base, "/api/v1/recorder/files", 3000);
  if (!reply) return fail(reply.message());
  auto read = json_record::from_json<RecorderFilesResponse>(*reply);
  if (!read) return fail("解析 Marisole 录音列表失败: " + read.error());
  // The listing is refused only when ok is false, no files came and storage is empty. Otherwise ok
  // is forced true and device_url is replaced by the resolved base.
  if (!read->ok && read->files.empty() && read->storage.empty()) return fail("Marisole 未返回有效的录音列表响应");
  read->ok = true;
  read->device_url = *base;
  return json_record::to_json(*read);
}

Result<OJson> recorder_delete_file(AppState& state, const std::optional<std::string>& device_url,
                                   const std::string& file_name) {
  auto base = resolve_device_url(device_url, state);
  if (!base) return Error{base.error()};
  auto name = validate_recording_file_name(file_name);
  if (!name) return Error{name.error()};
  auto outcome = clock_http_delete(state.link, *base, "/api/v1/recorder/delete?file=" + percent_encode_component(*name), 3500);
  if (!outcome.resolved) return fail(outcome.error);
  if (!outcome.sent) return fail("http_err: " + outcome.error);
  const auto& answer = outcome.answer;
  // A non-2xx status fails with the code and the raw body.
  if (answer.status < 200 || answer.status > 299)
    return fail("HTTP " + std::to_string(answer.status) + ": " + answer.body);
  nlohmann::json body;
  try {
    body = parse_outside_json(answer.body);
  } catch (const nlohmann::json::exception&) {
    body = nlohmann::json{{"ok", true}, {"raw", answer.body}};
  }
  if (body.is_object() && ok_is_false(body)) return fail("删除录音失败: " + error_member(body, "delete_failed"));
  OJson result = OJson::object();
  result["ok"] = true;
  result["file_name"] = *name;
  result["detail"] = "已从设备删除录音 " + *name;
  return result;
}

}  // namespace kh
