/*
 * Parses one hook event file with a streaming JSON reader that fills a HookTaskEvent directly and
 * refuses anything outside the exact format. EventReader accepts a top-level object keyed by the
 * names in kNames, or an array whose positions give the fields. For each incoming value, target()
 * picks the field it fills; values under unknown keys are skipped however deeply they nest, and
 * the first error ends parsing. parse_hook_task_event refuses a leading 0xEF byte and deep nesting
 * before reading, then checks that the required fields arrived.
 */
#include "copilot/hook_event.h"

#include <array>
#include <nlohmann/json.hpp>

#include "core/json_limits.h"

namespace kh {
namespace {

using nlohmann::json;

// Field positions, in declaration order (also the order of the array form).
enum Field : int {
  // The enum values double as indexes into kNames and seen and as array positions: unix_ts is
  // position 7, hence the eight-value minimum.
  kSessionId, kRepo, kEvent, kAgent, kSummary, kDetail, kRiskLevel,
  kUnixTs, kObservedAtMs, kTaskWorkspace, kLocalImages, kNextStep, kFieldCount
};
constexpr std::array<std::string_view, kFieldCount> kNames = {
    "session_id", "repo", "event", "agent", "summary", "detail", "risk_level",
    "unix_ts", "observed_at_ms", "task_workspace", "local_images", "next_step"};
// target() result for an object key not in kNames; its value is accepted and skipped.
constexpr int kUnknown = -2;
// target() result when no field can take the value: no pending key, not at the top level, or past
// the twelfth array position; every value handler refuses it.
constexpr int kNone = -1;
// Limit on containers nested under one unknown key.
constexpr int kMaxSkipDepth = 128;

// Also true for kNone and kUnknown, which lie below kRiskLevel, so callers rule those out first.
bool is_string_field(int f) { return f <= kRiskLevel || f == kNextStep || f == kTaskWorkspace; }

class EventReader : public nlohmann::json_sax<json> {
 public:
  HookTaskEvent event;
  // Set once a field's value is complete; used to refuse a repeated key and to check the required
  // fields.
  std::array<bool, kFieldCount> seen{};
  bool top_array = false;
  bool top_done = false;
  // Counts completed top-level array elements, and so also gives the position, and the field, of
  // the next one.
  std::size_t array_count = 0;
  std::string error;

  bool null() override {
    if (skipping()) return true;
    int f = target();
    if (f == kUnknown) return done_value();
    // task_workspace is the one field that may be null, which leaves it empty.
    if (f == kTaskWorkspace) {
      event.task_workspace.reset();
      return mark(f);
    }
    return bad("null is not allowed here");
  }
  bool boolean(bool) override { return skipping() || unknown_scalar("a boolean"); }
  // The JSON reader reports non-negative integers through number_unsigned, so only negative ones
  // arrive here; like floats and booleans, they fit no field and are accepted only under an
  // unknown key.
  bool number_integer(number_integer_t) override { return skipping() || unknown_scalar("a negative number"); }
  bool number_float(number_float_t, const string_t&) override {
    return skipping() || unknown_scalar("a number that is not a plain unsigned integer");
  }
  bool binary(binary_t&) override { return bad("binary value"); }
  bool number_unsigned(number_unsigned_t value) override {
    if (skipping()) return true;
    int f = target();
    if (f == kUnknown) return done_value();
    if (f == kUnixTs) event.unix_ts = value;
    else if (f == kObservedAtMs) event.observed_at_ms = value;
    else return bad("a number where a text belongs");
    return mark(f);
  }
  bool string(string_t& value) override {
    if (skipping()) return true;
    // Inside local_images each string is one image path; the field is marked when the array
    // closes.
    if (in_images_) {
      event.local_images.push_back(std::move(value));
      return true;
    }
    int f = target();
    if (f == kUnknown) return done_value();
    // f < 0 is tested first because is_string_field also accepts the negative markers.
    if (f < 0 || !is_string_field(f)) return bad("a text where another kind belongs");
    text_field(f) = std::move(value);
    return mark(f);
  }
  bool start_object(std::size_t) override {
    if (skipping()) return enter_skip();
    // The first container opens the top level; a scalar at depth 0 falls through to the handlers'
    // error paths.
    if (depth_ == 0) {
      depth_ = 1;
      return true;
    }
    if (in_images_) return bad("an object among the images");
    // An object under an unknown key starts skipping; under a known key it is an error, since no
    // field holds an object.
    if (target() == kUnknown) return enter_skip();
    return bad("an object where a field value belongs");
  }
  bool start_array(std::size_t) override {
    if (skipping()) return enter_skip();
    if (depth_ == 0) {
      depth_ = 1;
      top_array = true;
      return true;
    }
    if (in_images_) return bad("an array among the images");
    int f = target();
    if (f == kUnknown) return enter_skip();
    if (f != kLocalImages) return bad("an array where another kind belongs");
    event.local_images.clear();
    in_images_ = true;
    return true;
  }
  bool end_object() override { return end_container(); }
  bool end_array() override { return end_container(); }
  bool key(string_t& name) override {
    if (skipping()) return true;
    // Set before the search so that an unknown name leaves kUnknown and its value is skipped.
    pending_ = kUnknown;
    for (int f = 0; f < kFieldCount; ++f) {
      if (name == kNames[static_cast<std::size_t>(f)]) {
        // Only known keys are tracked, so an unknown key may repeat freely.
        if (seen[static_cast<std::size_t>(f)]) return bad("repeated key " + name);
        pending_ = f;
        break;
      }
    }
    return true;
  }
  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) override {
    // Keeps a handler's own message if one came first; returning false stops the reader.
    if (error.empty()) error = "byte " + std::to_string(position) + ": " + ex.what();
    return false;
  }

 private:
  int depth_ = 0;
  int skip_depth_ = 0;
  bool in_images_ = false;
  int pending_ = kNone;

  bool skipping() const { return skip_depth_ > 0; }
  bool bad(std::string why) {
    if (error.empty()) error = std::move(why);
    return false;
  }
  // The field the next value at the top level fills.
  int target() {
    // Only values directly inside the top-level container fill fields.
    if (depth_ != 1) return kNone;
    if (!top_array) return pending_;
    if (array_count >= kFieldCount) return kNone;
    return static_cast<int>(array_count);
  }
  bool unknown_scalar(const char* kind) {
    if (depth_ == 0) return bad("the file holds no object");
    if (in_images_) return bad(std::string(kind) + " among the images");
    if (target() == kUnknown) return done_value();
    return bad(std::string(kind) + " where a field value belongs");
  }
  bool enter_skip() {
    if (++skip_depth_ > kMaxSkipDepth) return bad("nested too deeply");
    return true;
  }
  bool done_value() {
    if (top_array) ++array_count;
    pending_ = kNone;
    return true;
  }
  bool mark(int f) {
    seen[static_cast<std::size_t>(f)] = true;
    return done_value();
  }
  bool end_container() {
    if (skipping()) {
      // Closing the outermost skipped container completes the unknown key's value, which advances
      // the array position or clears the pending key.
      if (--skip_depth_ == 0) return done_value();
      return true;
    }
    if (in_images_) {
      in_images_ = false;
      return mark(kLocalImages);
    }
    // The top container has closed; the strict parse refuses anything but white space after it.
    depth_ = 0;
    top_done = true;
    return true;
  }
  std::string& text_field(int f) {
    switch (f) {
      case kSessionId: return event.session_id;
      case kRepo: return event.repo;
      case kEvent: return event.event;
      case kAgent: return event.agent;
      case kSummary: return event.summary;
      case kDetail: return event.detail;
      case kRiskLevel: return event.risk_level;
      // Engages the optional, so a present string, even an empty one, differs from an absent or
      // null workspace.
      case kTaskWorkspace: return event.task_workspace.emplace();
      // Only kNextStep reaches here, since string() calls this just for fields is_string_field
      // accepts.
      default: return event.next_step;
    }
  }
};

}  // namespace

Result<HookTaskEvent> parse_hook_task_event(std::string_view bytes) {
  // The JSON reader would skip a byte order mark at the very start; the format allows none.
  if (bytes.size() >= 3 && static_cast<unsigned char>(bytes[0]) == 0xEF) return fail("leading byte order mark");
  if (json_too_deep_at(bytes)) return fail("nested too deeply");
  EventReader reader;
  // strict=true makes trailing non-blank bytes an error; comments are not allowed.
  const bool parsed = json::sax_parse(bytes.begin(), bytes.end(), &reader, json::input_format_t::json, true, false);
  if (!parsed) return fail(reader.error.empty() ? "unreadable event" : reader.error);
  if (!reader.top_done) return fail("the file holds no object");
  if (reader.top_array) {
    // Positional events need every field up to unix_ts; later positions keep their defaults.
    if (reader.array_count < kUnixTs + 1) return fail("the array holds fewer than eight values");
    if (reader.array_count > kFieldCount) return fail("the array holds more than twelve values");
    return reader.event;
  }
  // The object form requires these five keys; the others keep their defaults, such as event
  // "Stop".
  for (int f : {kAgent, kSummary, kDetail, kRiskLevel, kUnixTs}) {
    if (!reader.seen[static_cast<std::size_t>(f)]) return fail("missing " + std::string(kNames[static_cast<std::size_t>(f)]));
  }
  return reader.event;
}

}  // namespace kh
