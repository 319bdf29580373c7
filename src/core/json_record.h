#pragma once
// Strict reading and ordered writing of the hub's JSON records.
//
// Records are read leniently about presence and strictly about type: a missing key keeps the
// record's default, an unknown key is skipped, and a value of the wrong JSON type, null for a field
// that is not optional, or an integer out of range fails the whole read. A key repeated inside one
// record fails with "duplicate field `{}`" (only text can hold one). A record is also read from an
// array, by position. Records are written with their fields in declaration order.
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.h"

namespace kh::json_record {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The one writer of JSON text. Text a peer, a file or a program sent may hold bytes that are not
// UTF-8; they are written as U+FFFD, never thrown about.
// Compact text: no white space, raw UTF-8.
std::string dump_compact(const OJson& j);
std::string dump_compact(const Json& j);
// Indented text: two spaces a level, ": " between key and value, raw UTF-8 (no trailing newline).
std::string dump_pretty(const OJson& j);
std::string dump_pretty(const Json& j);
// Compact text for a command that must reach its peer exactly as built: nothing when a string in it
// is not UTF-8.
std::optional<std::string> dump_exact(const Json& j);

// Parsed JSON text together with the keys that occurred more than once in an object.
struct JsonText {
  Json value;
  // (JSON pointer of the object, repeated key)
  std::set<std::pair<std::string, std::string>> duplicates;
};

// Parses text as one JSON value; only white space may follow it.
Result<JsonText> parse_json_text(const std::string& text);
// The same for text a peer sent, where the JSON library's tolerance of a leading byte-order mark
// is kept.
Result<JsonText> parse_json_noting_repeats(std::string_view text);
// The repeats inside the value at `pointer`, with pointers relative to that value.
std::set<std::pair<std::string, std::string>> repeats_under(
    const std::set<std::pair<std::string, std::string>>& repeats, const std::string& pointer);

// Where a value sits while it is read, so that repeated keys are found per object.
struct ReadCtx {
  const std::set<std::pair<std::string, std::string>>* duplicates = nullptr;
  std::string pointer;

  ReadCtx child(const std::string& key) const;
  ReadCtx child(std::size_t index) const;
  bool repeated(const std::string& key) const;
};

// How the reader names a JSON value it did not expect ("string \"x\"", "integer `5`", "null").
std::string describe_unexpected(const Json& value);
std::string invalid_type(const Json& value, const std::string& expected);
std::string invalid_value(const Json& value, const std::string& expected);

template <class T, class Enable = void>
struct Codec;

template <>
struct Codec<std::string> {
  static std::string expecting() { return "a string"; }
  static Result<std::string> read(const Json& j, const ReadCtx&) {
    if (!j.is_string()) return fail(invalid_type(j, expecting()));
    return j.get<std::string>();
  }
  static OJson write(const std::string& v) { return v; }
};

template <>
struct Codec<bool> {
  static std::string expecting() { return "a boolean"; }
  static Result<bool> read(const Json& j, const ReadCtx&) {
    if (!j.is_boolean()) return fail(invalid_type(j, expecting()));
    return j.get<bool>();
  }
  static OJson write(bool v) { return v; }
};

template <class Int>
struct IntegerName;
template <> struct IntegerName<std::uint8_t> { static constexpr const char* name = "u8"; };
template <> struct IntegerName<std::uint16_t> { static constexpr const char* name = "u16"; };
template <> struct IntegerName<std::uint32_t> { static constexpr const char* name = "u32"; };
template <> struct IntegerName<std::uint64_t> { static constexpr const char* name = "u64"; };
template <> struct IntegerName<std::int8_t> { static constexpr const char* name = "i8"; };
template <> struct IntegerName<std::int16_t> { static constexpr const char* name = "i16"; };
template <> struct IntegerName<std::int32_t> { static constexpr const char* name = "i32"; };
template <> struct IntegerName<std::int64_t> { static constexpr const char* name = "i64"; };

// Integers take only JSON integers (185.0 is not one) inside the type's range.
template <class Int>
struct Codec<Int, std::enable_if_t<std::is_integral_v<Int> && !std::is_same_v<Int, bool>>> {
  static std::string expecting() { return IntegerName<Int>::name; }
  static Result<Int> read(const Json& j, const ReadCtx&) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
        return fail(invalid_value(j, expecting()));
      return static_cast<Int>(v);
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<Int>) {
        if (v < 0) return fail(invalid_value(j, expecting()));
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<Int>::max()))
          return fail(invalid_value(j, expecting()));
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<Int>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<Int>::max()))
          return fail(invalid_value(j, expecting()));
      }
      return static_cast<Int>(v);
    }
    return fail(invalid_type(j, expecting()));
  }
  static OJson write(Int v) { return v; }
};

template <>
struct Codec<double> {
  static std::string expecting() { return "f64"; }
  static Result<double> read(const Json& j, const ReadCtx&) {
    if (!j.is_number()) return fail(invalid_type(j, expecting()));
    return j.get<double>();
  }
  static OJson write(double v) { return v; }
};

template <>
struct Codec<Json> {
  static std::string expecting() { return "any valid JSON value"; }
  static Result<Json> read(const Json& j, const ReadCtx&) { return j; }
  static OJson write(const Json& v) { return OJson::parse(dump_compact(v)); }
};

// Optional: null or absent is "none".
template <class T>
struct Codec<std::optional<T>> {
  static std::string expecting() { return "option"; }
  static Result<std::optional<T>> read(const Json& j, const ReadCtx& ctx) {
    if (j.is_null()) return std::optional<T>{};
    auto inner = Codec<T>::read(j, ctx);
    if (!inner) return Error{inner.error()};
    return std::optional<T>{std::move(*inner)};
  }
  static OJson write(const std::optional<T>& v) { return v ? Codec<T>::write(*v) : OJson(nullptr); }
};

template <class T>
struct Codec<std::vector<T>> {
  static std::string expecting() { return "a sequence"; }
  static Result<std::vector<T>> read(const Json& j, const ReadCtx& ctx) {
    if (!j.is_array()) return fail(invalid_type(j, expecting()));
    std::vector<T> out;
    out.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      auto item = Codec<T>::read(j[i], ctx.child(i));
      if (!item) return Error{item.error()};
      out.push_back(std::move(*item));
    }
    return out;
  }
  static OJson write(const std::vector<T>& v) {
    OJson out = OJson::array();
    for (const auto& item : v) out.push_back(Codec<T>::write(item));
    return out;
  }
};

// Maps keep the last of repeated keys silently and are written in ascending key order.
template <class T>
struct Codec<std::map<std::string, T>> {
  static std::string expecting() { return "a map"; }
  static Result<std::map<std::string, T>> read(const Json& j, const ReadCtx& ctx) {
    if (!j.is_object()) return fail(invalid_type(j, expecting()));
    std::map<std::string, T> out;
    for (auto it = j.begin(); it != j.end(); ++it) {
      auto item = Codec<T>::read(it.value(), ctx.child(it.key()));
      if (!item) return Error{item.error()};
      out[it.key()] = std::move(*item);
    }
    return out;
  }
  static OJson write(const std::map<std::string, T>& v) {
    OJson out = OJson::object();
    for (const auto& [k, item] : v) out[k] = Codec<T>::write(item);
    return out;
  }
};

// One field of a record: its JSON key, how to read it into the record and how to write it.
template <class R>
struct Field {
  std::string key;
  std::function<Status(R&, const Json&, const ReadCtx&)> read;
  std::function<void(const R&, OJson&)> write;
};

template <class R, class M>
Field<R> field(std::string key, M R::*member) {
  Field<R> f;
  f.key = key;
  f.read = [member](R& record, const Json& j, const ReadCtx& ctx) -> Status {
    auto v = Codec<M>::read(j, ctx);
    if (!v) return Error{v.error()};
    record.*member = std::move(*v);
    return {};
  };
  f.write = [member, key](const R& record, OJson& out) { out[key] = Codec<M>::write(record.*member); };
  return f;
}

// An optional field that is left out of the written object when absent.
template <class R, class M>
Field<R> omitted_when_absent(std::string key, std::optional<M> R::*member) {
  Field<R> f = field(key, member);
  f.write = [member, key](const R& record, OJson& out) {
    if (record.*member) out[key] = Codec<M>::write(*(record.*member));
  };
  return f;
}

// A record type: its name as the reader reports it, its fields in declaration order and the value a
// read starts from (missing keys keep it).
template <class R>
struct RecordLayout {
  std::string name;
  std::vector<Field<R>> fields;
  std::function<R()> start;
};

template <class R>
concept Record = requires { { R::record_layout() } -> std::convertible_to<const RecordLayout<R>&>; };

template <class R>
Result<R> read_record(const Json& j, const ReadCtx& ctx, const RecordLayout<R>& layout) {
  R record = layout.start();
  if (j.is_object()) {
    for (const auto& f : layout.fields) {
      auto it = j.find(f.key);
      if (it == j.end()) continue;
      if (ctx.repeated(f.key)) return fail("duplicate field `" + f.key + "`");
      if (auto st = f.read(record, *it, ctx.child(f.key)); !st) return Error{st.error()};
    }
    return record;
  }
  if (j.is_array()) {
    if (j.size() > layout.fields.size())
      return fail("invalid length " + std::to_string(j.size()) + ", expected struct " + layout.name + " with " +
                  std::to_string(layout.fields.size()) + " elements");
    for (std::size_t i = 0; i < j.size(); ++i)
      if (auto st = layout.fields[i].read(record, j[i], ctx.child(i)); !st) return Error{st.error()};
    return record;
  }
  return fail(invalid_type(j, "struct " + layout.name));
}

template <class R>
OJson write_record(const R& record, const RecordLayout<R>& layout) {
  OJson out = OJson::object();
  for (const auto& f : layout.fields) f.write(record, out);
  return out;
}

template <Record R>
struct Codec<R> {
  static std::string expecting() { return "struct " + R::record_layout().name; }
  static Result<R> read(const Json& j, const ReadCtx& ctx) { return read_record(j, ctx, R::record_layout()); }
  static OJson write(const R& v) { return write_record(v, R::record_layout()); }
};

// Reads a record from a JSON value (no repeated keys can be seen there).
template <class T>
Result<T> from_json(const Json& j) {
  return Codec<T>::read(j, ReadCtx{});
}

// Reads a record from text: the text must hold one JSON value, and repeated keys are refused.
template <class T>
Result<T> from_text(const std::string& text) {
  auto parsed = parse_json_text(text);
  if (!parsed) return Error{parsed.error()};
  ReadCtx ctx;
  ctx.duplicates = &parsed->duplicates;
  return Codec<T>::read(parsed->value, ctx);
}

template <class T>
OJson to_json(const T& v) {
  return Codec<T>::write(v);
}


}  // namespace kh::json_record
