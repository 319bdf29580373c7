/*
 * Turns the raw bytes of the browser's callback into a path and a decoded query map, with no
 * socket involved. parse_callback_request keeps only the first line, splits it on white space and
 * takes the second field as the target; percent_decode then decodes each query key and value,
 * while the path stays as sent.
 */
#include "cloud/callback_request.h"

#include <cctype>
#include <vector>

#include "core/text.h"

namespace kh {

namespace {

// The value of one hex digit of either case, or -1 for anything else, which percent_decode reads
// as no escape.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percent_decode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    // An escape needs two hex digits after the "%": "%41" gives "A", while "%4" at the very end or
    // "%zz" is kept as written. A decoded byte may be part of a multi-byte sequence, so UTF-8 is
    // checked only once, on the whole result.
    if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 && hex_value(text[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else if (c == '+') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return to_valid_utf8(out);
}

CallbackRequest parse_callback_request(std::string_view bytes) {
  std::string text = to_valid_utf8(bytes);
  std::string line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  std::vector<std::string> fields;
  std::string field;
  for (char c : line + " ") {
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (!field.empty()) fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // A line with fewer than two fields, such as an empty read, reads as the target "/" with no
  // query.
  std::string target = fields.size() >= 2 ? fields[1] : "/";
  CallbackRequest request;
  auto question = target.find('?');
  request.path = target.substr(0, question);
  if (question == std::string::npos) return request;
  std::string query = target.substr(question + 1);
  std::size_t start = 0;
  // Pieces between "&" are read in turn; empty ones from "&&" or a trailing "&" are skipped, and a
  // piece without "=" becomes a key with an empty value.
  while (start <= query.size()) {
    std::size_t end = query.find('&', start);
    if (end == std::string::npos) end = query.size();
    std::string piece = query.substr(start, end - start);
    if (!piece.empty()) {
      auto eq = piece.find('=');
      if (eq == std::string::npos) request.query[percent_decode(piece)] = "";
      else request.query[percent_decode(piece.substr(0, eq))] = percent_decode(piece.substr(eq + 1));
    }
    start = end + 1;
  }
  return request;
}

}  // namespace kh
