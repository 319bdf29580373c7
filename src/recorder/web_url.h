#pragma once
// Typed device addresses parsed as the URL Standard does (IPv4 number forms, IPv6 compression,
// international domain names by UTS #46), reduced to a base URL "scheme://host[:port]".
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace kh {

// A URL of a special scheme (http, https) parsed by the URL Standard's rules; only what the base
// URL needs is kept.
struct ParsedWebUrl {
  std::string scheme;  // lower case
  std::string username, password;
  std::string host;  // serialised: ASCII domain, dotted IPv4, or [IPv6]
  std::optional<std::uint16_t> port;  // absent when omitted or the scheme's default
  std::string path;
  std::optional<std::string> query, fragment;  // present even when empty ("?" alone)
};

// Parses an absolute http or https URL; the error is a short description of what is wrong.
Result<ParsedWebUrl> parse_web_url(std::string_view input);
// The URL Standard's host parser for special schemes.
Result<std::string> parse_web_host(std::string_view input);

// The base URL of a typed address, or one of the device-address error texts.
Result<std::string> normalize_device_url(std::string_view text);

}  // namespace kh
