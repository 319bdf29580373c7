#include "lan_realtime/lan_message.h"

#include <array>
#include <string>
#include <vector>

#include "core/json_limits.h"
#include "core/text.h"
#include "lan_realtime/lan_limits.h"

namespace kh {

namespace {

using nlohmann::json;

constexpr std::array<std::string_view, 13> kReadMembers = {
    "type",        "ts",    "locale",    "ui_locale", "brain_target", "audio_params", "state",
    "sample_rate", "audio", "audio_b64", "chunk",     "data",         "text"};

// Valid UTF-8 without a NUL byte: the JSON reader takes a NUL for the end of the text, so what
// follows one would go unread instead of making the text invalid.
bool valid_text(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (text[i] == '\0') return false;
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    char32_t cp = 0;
    const std::size_t len = decode_valid_utf8_char(text, i, cp);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// Builds the kept part of the message as the parser reports it; any false return ends parsing.
class MessageReader final : public nlohmann::json_sax<json> {
 public:
  json message;

  bool null() override { return scalar(nullptr); }
  bool boolean(bool value) override { return scalar(value); }
  bool number_integer(number_integer_t value) override { return scalar(value); }
  bool number_unsigned(number_unsigned_t value) override { return scalar(value); }
  bool number_float(number_float_t value, const string_t&) override { return scalar(value); }
  bool string(string_t& value) override {
    if (!counted() || open_.empty()) return false;
    if (!skipping()) place(json(std::move(value)));  // the parser's own buffer, not a copy
    return true;
  }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  bool key(string_t& name) override {
    if (skip_ > 0) return true;
    if (open_.size() == 1) keep_ = lan_message_member_read(name);
    key_ = std::move(name);
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

 private:
  std::vector<json*> open_;  // the kept containers being filled, outermost first
  std::size_t depth_ = 0;    // every open container, skipped ones too
  std::size_t skip_ = 0;     // open containers inside a skipped member
  std::size_t values_ = 0;
  bool keep_ = false;
  std::string key_;

  bool counted() { return ++values_ <= kWsMessageValues; }
  bool skipping() const { return skip_ > 0 || (open_.size() == 1 && !keep_); }

  json* place(json value) {
    json& parent = *open_.back();
    if (parent.is_object()) {
      json& slot = parent[key_];
      slot = std::move(value);
      return &slot;
    }
    parent.push_back(std::move(value));
    return &parent.back();
  }
  bool scalar(json value) {
    if (!counted() || open_.empty()) return false;  // a message is an object
    if (!skipping()) place(std::move(value));
    return true;
  }
  bool open(json container) {
    if (!counted() || ++depth_ > kJsonDepthLimit) return false;
    if (depth_ == 1) {
      if (!container.is_object()) return false;
      message = std::move(container);
      open_.push_back(&message);
    } else if (skipping()) {
      ++skip_;
    } else {
      open_.push_back(place(std::move(container)));
    }
    return true;
  }
  bool close() {
    --depth_;
    if (skip_ > 0)
      --skip_;
    else
      open_.pop_back();
    return true;
  }
};

}  // namespace

bool lan_message_member_read(std::string_view name) {
  for (auto member : kReadMembers)
    if (member == name) return true;
  return false;
}

std::optional<json> read_lan_message(std::string_view payload) {
  MessageReader reader;
  if (!json::sax_parse(payload.begin(), payload.end(), &reader, json::input_format_t::json, true, false))
    return std::nullopt;
  // Checked once the message has proved small enough to read: a message cut short costs nothing.
  if (!valid_text(payload)) return std::nullopt;
  return std::move(reader.message);
}

std::string_view trimmed_view(std::string_view text) {
  const std::size_t start = leading_space_bytes(text);
  std::size_t end = start;  // end of the last character that is not white space
  for (std::size_t i = start; i < text.size();) {
    char32_t cp = static_cast<unsigned char>(text[i]);
    const std::size_t len = cp < 0x80 ? 1 : decode_valid_utf8_char(text, i, cp);
    if (len == 0) {
      end = ++i;
      continue;
    }
    i += len;
    if (!is_unicode_space(cp)) end = i;
  }
  return text.substr(start, end - start);
}

}  // namespace kh
