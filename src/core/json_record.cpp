/*
 * Parses JSON text and records, for each object, any key that appears twice, keyed by that
 * object's JSON Pointer, so record readers can report repeats. It also formats type-error messages
 * and dumps JSON in compact, indented or strict form. The parse callback feeds DuplicateTracker,
 * which keeps a stack of open containers mirroring the parser's position and builds each
 * container's pointer from it.
 */
#include "core/json_record.h"

#include <sstream>
#include <vector>

#include "core/json_limits.h"

namespace kh::json_record {

namespace {

// JSON Pointer escaping turns "~" into "~0" and "/" into "~1", so the key "a/b" gives the token
// "a~1b".
std::string escape_pointer_token(const std::string& key) {
  std::string out;
  for (char c : key) {
    if (c == '~') out += "~0";
    else if (c == '/') out += "~1";
    else out += c;
  }
  return out;
}

// Follows the parser through the document to learn each object's pointer and its repeated keys.
struct DuplicateTracker {
  struct Level {
    bool is_object;
    std::string pointer;
    std::set<std::string> keys;
    std::size_t next_index = 0;
    std::string pending_key;
  };
  // One level per open object or array, with the innermost at the back.
  std::vector<Level> stack;
  std::set<std::pair<std::string, std::string>>* duplicates;

  // The pointer of a value that starts now inside the current container.
  std::string next_child_pointer() {
    if (stack.empty()) return "";
    auto& top = stack.back();
    if (top.is_object) return top.pointer + "/" + escape_pointer_token(top.pending_key);
    // In an array the index is used and then advanced, so in ["x",{}] the scalar is "/0" and the
    // object "/1".
    return top.pointer + "/" + std::to_string(top.next_index++);
  }

  bool on_event(nlohmann::json::parse_event_t event, const Json& parsed) {
    using E = nlohmann::json::parse_event_t;
    switch (event) {
      case E::object_start:
      case E::array_start: {
        std::string ptr = next_child_pointer();
        // The root container gets the empty pointer, and its children start at "/key" or "/0".
        stack.push_back(Level{event == E::object_start, ptr, {}, 0, {}});
        break;
      }
      case E::object_end:
      case E::array_end:
        if (!stack.empty()) stack.pop_back();
        break;
      case E::key: {
        auto& top = stack.back();
        std::string key = parsed.get<std::string>();
        // A key already in this object's set records the pair of object pointer and key. For
        // example, {"a":{"b":1,"b":2}} records ("/a","b").
        if (!top.keys.insert(key).second) duplicates->insert({top.pointer, key});
        top.pending_key = key;
        break;
      }
      case E::value:
        // Scalars inside arrays take an index; containers were counted at their start.
        if (!stack.empty() && !stack.back().is_object && !parsed.is_object() && !parsed.is_array()) {
          stack.back().next_index++;
        }
        break;
    }
    // Returning true keeps every value, so the tracker only watches and never prunes the parsed
    // result.
    return true;
  }
};

std::string format_float(double v) {
  std::ostringstream out;
  out.precision(17);
  out << v;
  std::string s = out.str();
  // Precision 17 keeps a double's exact value. A whole number such as 3 prints as "3" and gets
  // ".0", while "1e+20", "nan" or "inf" already hold an e or n and stay as they are.
  if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
  return s;
}

}  // namespace

Result<JsonText> parse_json_text(const std::string& text) {
  // The JSON library skips a leading byte-order mark; our files must start with the value itself.
  if (text.rfind("\xEF\xBB\xBF", 0) == 0) return fail("expected value at line 1 column 1, found a byte-order mark");
  return parse_json_noting_repeats(text);
}

Result<JsonText> parse_json_noting_repeats(std::string_view text) {
  JsonText out;
  DuplicateTracker tracker;
  tracker.duplicates = &out.duplicates;
  try {
    // The depth limit is checked before the callback parse, so over-deep text fails here as a
    // parse error without any tracker work.
    out.value = parse_outside_json(
        text, [&](int, nlohmann::json::parse_event_t event, Json& parsed) { return tracker.on_event(event, parsed); });
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return out;
}

// Re-roots the repeats found under `pointer`: its own keys get "", and deeper ones keep the rest
// of their pointer, so with "/a" the entry ("/a/b","k") becomes ("/b","k"). The '/' check keeps
// "/ab" from matching "/a".
std::set<std::pair<std::string, std::string>> repeats_under(
    const std::set<std::pair<std::string, std::string>>& repeats, const std::string& pointer) {
  std::set<std::pair<std::string, std::string>> out;
  for (const auto& [at, key] : repeats) {
    if (at == pointer)
      out.insert({"", key});
    else if (at.size() > pointer.size() && at.compare(0, pointer.size(), pointer) == 0 && at[pointer.size()] == '/')
      out.insert({at.substr(pointer.size()), key});
  }
  return out;
}

// Uses the same escaping as the tracker, so repeated() finds the entries recorded during parsing.
ReadCtx ReadCtx::child(const std::string& key) const {
  return ReadCtx{duplicates, pointer + "/" + escape_pointer_token(key)};
}

ReadCtx ReadCtx::child(std::size_t index) const {
  return ReadCtx{duplicates, pointer + "/" + std::to_string(index)};
}

bool ReadCtx::repeated(const std::string& key) const {
  // A context without a duplicates set reports no repeats.
  return duplicates != nullptr && duplicates->count({pointer, key}) > 0;
}

std::string describe_unexpected(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return std::string("boolean `") + (value.get<bool>() ? "true" : "false") + "`";
    case Json::value_t::number_integer: return "integer `" + std::to_string(value.get<std::int64_t>()) + "`";
    case Json::value_t::number_unsigned: return "integer `" + std::to_string(value.get<std::uint64_t>()) + "`";
    // Floats go through format_float, so 2.0 reads "2.0" and not "2".
    case Json::value_t::number_float: return "floating point `" + format_float(value.get<double>()) + "`";
    // Strings are shown JSON-quoted, with their escapes.
    case Json::value_t::string: return "string " + dump_compact(value);
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, const std::string& expected) {
  return "invalid type: " + describe_unexpected(value) + ", expected " + expected;
}

std::string invalid_value(const Json& value, const std::string& expected) {
  return "invalid value: " + describe_unexpected(value) + ", expected " + expected;
}

// The replace handler puts U+FFFD in place of invalid UTF-8 instead of throwing.
std::string dump_compact(const OJson& j) { return j.dump(-1, ' ', false, OJson::error_handler_t::replace); }
std::string dump_compact(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
std::string dump_pretty(const OJson& j) { return j.dump(2, ' ', false, OJson::error_handler_t::replace); }
std::string dump_pretty(const Json& j) { return j.dump(2, ' ', false, Json::error_handler_t::replace); }

// The strict handler throws on invalid UTF-8, which becomes nothing here, for callers that need
// the text unaltered.
std::optional<std::string> dump_exact(const Json& j) {
  try {
    return j.dump(-1, ' ', false, Json::error_handler_t::strict);
  } catch (const Json::exception&) {
    return std::nullopt;
  }
}

}  // namespace kh::json_record
