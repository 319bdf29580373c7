#include "recorder/web_url.h"

#include <unicode/uidna.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/text.h"
#include "platform/shared_library.h"

namespace kh {
namespace {

bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_hex_digit(char c) { return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
int hex_value(char c) {
  if (is_ascii_digit(c)) return c - '0';
  // Precondition: c is a hex digit. OR-ing 0x20 folds "A".."F" onto "a".."f", so one subtraction
  // serves both cases; 'C' gives 12.
  return (c | 0x20) - 'a' + 10;
}

std::string percent_decode(std::string_view input) {
  std::string out;
  for (std::size_t i = 0; i < input.size(); ++i) {
    // Only "%" followed by two hex digits is decoded: "%41" becomes "A", while "%zz" or a trailing
    // "%4" is copied literally.
    if (input[i] == '%' && i + 2 < input.size() && is_hex_digit(input[i + 1]) && is_hex_digit(input[i + 2])) {
      out += static_cast<char>(hex_value(input[i + 1]) * 16 + hex_value(input[i + 2]));
      i += 2;
    } else {
      out += input[i];
    }
  }
  return out;
}

// IPv4 number: decimal, "0x" hexadecimal or leading-zero octal.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view input) {
  if (input.empty()) return std::nullopt;
  // The prefix picks the radix: "0x1F" is 31, "010" is octal 8, a lone "0" stays decimal, and "08"
  // fails because 8 is not an octal digit.
  int radix = 10;
  if (input.size() >= 2 && input[0] == '0' && (input[1] == 'x' || input[1] == 'X')) {
    input.remove_prefix(2);
    radix = 16;
  } else if (input.size() >= 2 && input[0] == '0') {
    input.remove_prefix(1);
    radix = 8;
  }
  if (input.empty()) return 0;
  std::uint64_t value = 0;
  for (char c : input) {
    int digit;
    if (radix == 16 && is_hex_digit(c)) digit = hex_value(c);
    else if (radix != 16 && c >= '0' && c <= (radix == 8 ? '7' : '9')) digit = c - '0';
    else return std::nullopt;
    value = value * radix + digit;
    // Saturating at 2^40 - 1 keeps value * 16 + 15 inside 64 bits. Every saturated value is above
    // any IPv4 limit, so it still fails later.
    if (value > 0xFFFFFFFFFFull) value = 0xFFFFFFFFFFull;  // saturate; anything this big fails anyway
  }
  return value;
}

// There is always at least one part: "" gives {""} and "a.b." gives {"a", "b", ""}, so callers may
// call back() without a check.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = text.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, dot - start));
    start = dot + 1;
  }
}

bool ends_in_a_number(std::string_view domain) {
  auto parts = split_dots(domain);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), is_ascii_digit)) return true;
  return parse_ipv4_number(last).has_value();
}

Result<std::string> parse_ipv4(std::string_view input) {
  auto parts = split_dots(input);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return fail("too many IPv4 parts");
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto n = parse_ipv4_number(part);
    if (!n) return fail("invalid IPv4 address");
    numbers.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i)
    if (numbers[i] > 255) return fail("invalid IPv4 address");
  // The last number may fill all remaining bytes: its limit is 256 to the power (5 - parts), which
  // is 2^32 for one part and 256 for four.
  std::uint64_t limit = 1;
  for (std::size_t i = 0; i < 5 - numbers.size(); ++i) limit *= 256;
  if (numbers.back() >= limit) return fail("invalid IPv4 address");
  std::uint64_t address = numbers.back();
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  return std::to_string((address >> 24) & 0xFF) + "." + std::to_string((address >> 16) & 0xFF) + "." +
         std::to_string((address >> 8) & 0xFF) + "." + std::to_string(address & 0xFF);
}

Result<std::string> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  std::optional<int> compress;
  std::size_t p = 0;
  // Past the end, at() returns NUL, so lookahead such as at(p + 1) never indexes out of range, and
  // NUL never matches a digit, ":" or ".".
  auto at = [&](std::size_t i) -> char { return i < input.size() ? input[i] : '\0'; };
  const auto bad = fail("invalid IPv6 address");
  if (at(p) == ':') {
    if (at(p + 1) != ':') return bad;
    p += 2;
    // compress holds the piece index where the "::" gap begins; the pieces parsed after it are
    // moved to the end once the loop finishes.
    compress = ++piece;
  }
  while (p < input.size()) {
    if (piece == 8) return bad;
    if (at(p) == ':') {
      if (compress) return bad;
      ++p;
      compress = ++piece;
      continue;
    }
    int value = 0, length = 0;
    // A piece takes at most four hex digits. A fifth digit falls through to the final else and
    // fails, so "12345::" is rejected.
    while (length < 4 && p < input.size() && is_hex_digit(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A "." after digits starts a dotted IPv4 tail. The digits just read are re-read as decimal,
    // and the tail must fit in the last two pieces.
    if (at(p) == '.' && p < input.size()) {
      if (length == 0) return bad;
      p -= length;
      if (piece > 6) return bad;
      int numbers_seen = 0;
      while (p < input.size()) {
        std::optional<int> ipv4_piece;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) ++p;
          else return bad;
        }
        if (!is_ascii_digit(at(p)) || p >= input.size()) return bad;
        while (p < input.size() && is_ascii_digit(at(p))) {
          int number = at(p) - '0';
          // A multi-digit number with a leading zero such as "01" is refused, and each number must
          // stay at most 255.
          if (!ipv4_piece) ipv4_piece = number;
          else if (*ipv4_piece == 0) return bad;
          else ipv4_piece = *ipv4_piece * 10 + number;
          if (*ipv4_piece > 255) return bad;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + *ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return bad;
      break;
    } else if (at(p) == ':' && p < input.size()) {
      ++p;
      if (p >= input.size()) return bad;
    } else if (p < input.size()) {
      return bad;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  if (compress) {
    // Example "1::2": the pieces are [1, 0, 2] with compress 2 and piece 3. One swap moves the 2
    // into the last slot, giving 1:0:0:0:0:0:0:2.
    int swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return bad;
  }
  // Serialise: the first longest run of two or more zero pieces becomes "::".
  int best_start = -1, best_len = 1;
  // best_len starts at 1, so only a run of two or more zero pieces is compressed. Only a strictly
  // longer run replaces the current one, so on a tie the earliest run is kept.
  for (int i = 0; i < 8;) {
    if (address[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best_len) {
      best_start = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out = "[";
  bool ignore0 = false;
  for (int i = 0; i < 8; ++i) {
    if (ignore0 && address[i] == 0) continue;
    ignore0 = false;
    // The previous piece has already written its ":", so one more makes "::". 0:0:0:0:0:0:0:1
    // becomes "[::1]", and 1:0:0:0:0:0:0:2 becomes "[1::2]".
    if (best_start == i) {
      out += i == 0 ? "::" : ":";
      ignore0 = true;
      continue;
    }
    char buffer[8];
    std::snprintf(buffer, sizeof buffer, "%x", address[i]);
    out += buffer;
    if (i != 7) out += ':';
  }
  return out + "]";
}

bool forbidden_domain_code_point(unsigned char c) {
  if (c <= 0x1F || c == 0x7F) return true;
  switch (c) {
    case ' ': case '#': case '/': case ':': case '<': case '>': case '?': case '@': case '[': case '\\':
    case ']': case '^': case '|': case '%':
      return true;
    default:
      return false;
  }
}

bool starts_with_ace_prefix(std::string_view label) {
  return label.size() >= 4 && ascii_lower(label.substr(0, 4)) == "xn--";
}

// ICU, opened at the first host that needs it (one that is not ASCII, or has an "xn--" label)
// instead of being linked: its libraries are large, and most starts never see such a host.
struct Icu {
  decltype(&::uidna_openUTS46) open_uts46 = nullptr;
  decltype(&::uidna_nameToASCII_UTF8) name_to_ascii = nullptr;
  decltype(&::u_errorName) error_name = nullptr;
};

// ICU's functions carry its major version in their exported names (uidna_openUTS46_72).
std::string icu_symbol(const char* name) {
#if U_DISABLE_RENAMING
  return name;
#else
  return std::string(name) + "_" + std::to_string(U_ICU_VERSION_MAJOR_NUM);
#endif
}

const Icu* icu_library() {
  // The function-local static runs the loader once, thread-safely. A missing library or symbol is
  // cached as nullptr, so later calls never retry. The soname carries the major version of the
  // headers compiled against, matching the symbol suffixes.
  static const Icu* const loaded = []() -> const Icu* {
    auto library = platform::open_shared_library("libicuuc.so." + std::to_string(U_ICU_VERSION_MAJOR_NUM));
    if (!library) return nullptr;
    static Icu found;
    for (auto status : {platform::resolve_function(*library, icu_symbol("uidna_openUTS46").c_str(), found.open_uts46),
                        platform::resolve_function(*library, icu_symbol("uidna_nameToASCII_UTF8").c_str(), found.name_to_ascii),
                        platform::resolve_function(*library, icu_symbol("u_errorName").c_str(), found.error_name)})
      if (!status) return nullptr;
    return &found;
  }();
  return loaded;
}

// Domain to ASCII as the URL Standard asks: UTS #46 processing, non-transitional, with CheckBidi
// and CheckJoiners, without CheckHyphens, VerifyDnsLength or the STD3 rules. The domain may hold
// any bytes (a NUL included): it is handed over with its length, and invalid UTF-8 fails.
Result<std::string> domain_to_ascii(std::string_view domain) {
  const bool ascii =
      std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  // Plain ASCII with no "xn--" label skips ICU and is only lower-cased, so "Example.COM" becomes
  // "example.com" even when ICU is unavailable.
  if (ascii) {
    auto labels = split_dots(domain);
    if (std::none_of(labels.begin(), labels.end(), starts_with_ace_prefix)) return ascii_lower(domain);
  }
  const Icu* icu = icu_library();
  if (icu == nullptr) return fail("international domain names are unavailable");
  // One UIDNA object is made on first use and kept for the process. If opening fails, the null is
  // kept, and every later host that needs ICU fails.
  static UIDNA* const idna = [icu] {
    UErrorCode status = U_ZERO_ERROR;
    UIDNA* made = icu->open_uts46(
        UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
        &status);
    return U_FAILURE(status) ? nullptr : made;
  }();
  if (idna == nullptr) return fail("international domain names are unavailable");
  // What the Standard leaves out of UTS #46 is not an error here.
  constexpr std::uint32_t kNotChecked = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                        UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                        UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  // Capping the input at 65535 bytes keeps the int32_t length casts and the 4n + 64 buffer size
  // far from overflow.
  if (domain.size() > 0xFFFF) return fail("domain name too long");
  std::string out(std::max<std::size_t>(domain.size() * 4 + 64, 256), '\0');
  for (int attempt = 0; attempt < 2; ++attempt) {
    UErrorCode status = U_ZERO_ERROR;
    UIDNAInfo info = UIDNA_INFO_INITIALIZER;
    const int32_t length = icu->name_to_ascii(idna, domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                              static_cast<int32_t>(out.size()), &info, &status);
    // On the first overflow, ICU reports the length it needs, so the buffer is resized to that
    // plus one and the call is repeated once. A second overflow fails through the status check
    // below.
    if (status == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
      out.assign(static_cast<std::size_t>(length) + 1, '\0');
      continue;
    }
    if (U_FAILURE(status)) return fail(std::string("invalid international domain name (") + icu->error_name(status) + ")");
    // Any UTS #46 error bit left after masking fails the host, for example a bidi or joiner
    // violation.
    if ((info.errors & ~kNotChecked) != 0) return fail("invalid international domain name");
    out.resize(static_cast<std::size_t>(length));
    if (out.empty()) return fail("empty host");
    return out;
  }
  return fail("invalid international domain name");
}

}  // namespace

Result<std::string> parse_web_host(std::string_view input) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return fail("invalid IPv6 address");
    return parse_ipv6(input.substr(1, input.size() - 2));
  }
  if (input.empty()) return fail("empty host");
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return ascii;
  if (ascii->empty()) return fail("empty host");
  for (char c : *ascii)
    if (forbidden_domain_code_point(static_cast<unsigned char>(c))) return fail("invalid domain character");
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

Result<ParsedWebUrl> parse_web_url(std::string_view raw) {
  // Leading and trailing C0 controls and spaces go; tabs and newlines inside are dropped.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  std::string input;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') input += c;

  ParsedWebUrl url;
  std::size_t colon = input.find(':');
  if (input.empty() || !is_ascii_alpha(input[0]) || colon == std::string::npos) return fail("relative URL without a base");
  for (std::size_t i = 1; i < colon; ++i) {
    char c = input[i];
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) return fail("relative URL without a base");
  }
  url.scheme = ascii_lower(input.substr(0, colon));
  if (url.scheme != "http" && url.scheme != "https") return fail("unsupported scheme");
  std::size_t p = colon + 1;
  while (p < input.size() && (input[p] == '/' || input[p] == '\\')) ++p;
  std::size_t end = p;
  while (end < input.size() && input[end] != '/' && input[end] != '\\' && input[end] != '?' && input[end] != '#') ++end;
  std::string authority = input.substr(p, end - p);
  std::string rest = input.substr(end);

  // The last "@" splits the credentials from the host, so "a@b@host" has userinfo "a@b"; the
  // username ends at the first ":" of the userinfo.
  std::size_t at = authority.rfind('@');
  if (at != std::string::npos) {
    std::string userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    std::size_t sep = userinfo.find(':');
    url.username = userinfo.substr(0, sep);
    if (sep != std::string::npos) url.password = userinfo.substr(sep + 1);
    if (authority.empty()) return fail("empty host");
  }
  // The port follows the last ":" outside brackets.
  std::string host_text = authority, port_text;
  bool inside_brackets = false;
  // The host ends at the first ":" outside brackets. "[::1]:8080" gives host "[::1]" and port
  // "8080", while "h:1:2" leaves "1:2" as port text, which fails as a non-digit.
  for (std::size_t i = 0; i < authority.size(); ++i) {
    if (authority[i] == '[') inside_brackets = true;
    else if (authority[i] == ']') inside_brackets = false;
    else if (authority[i] == ':' && !inside_brackets) {
      host_text = authority.substr(0, i);
      port_text = authority.substr(i + 1);
      break;
    }
  }
  if (host_text.empty()) return fail("empty host");
  auto host = parse_web_host(host_text);
  if (!host) return Error{host.error()};
  url.host = *host;
  // An empty port ("host:") leaves the port absent. The check after each digit stops the 32-bit
  // value well before it could overflow.
  if (!port_text.empty()) {
    std::uint32_t port = 0;
    for (char c : port_text) {
      if (!is_ascii_digit(c)) return fail("invalid port number");
      port = port * 10 + static_cast<std::uint32_t>(c - '0');
      if (port > 65535) return fail("invalid port number");
    }
    std::uint32_t default_port = url.scheme == "https" ? 443 : 80;
    if (port != default_port) url.port = static_cast<std::uint16_t>(port);
  }
  // The fragment is cut first, so a "?" after "#" belongs to the fragment, not the query.
  std::size_t hash = rest.find('#');
  if (hash != std::string::npos) {
    url.fragment = rest.substr(hash + 1);
    rest = rest.substr(0, hash);
  }
  std::size_t question = rest.find('?');
  if (question != std::string::npos) {
    url.query = rest.substr(question + 1);
    rest = rest.substr(0, question);
  }
  url.path = rest.empty() ? "/" : rest;
  return url;
}

Result<std::string> normalize_device_url(std::string_view text) {
  std::string trimmed = trim(text);
  if (trimmed.empty()) return fail("设备地址不能为空");
  std::string candidate;
  if (auto sep = trimmed.find("://"); sep != std::string::npos) {
    std::string scheme = trimmed.substr(0, sep);
    std::string lower = ascii_lower(scheme);
    if (lower != "http" && lower != "https") return fail("不支持的设备协议: " + scheme + "（仅允许 http / https）");
    candidate = trimmed;
  } else if (auto colon = trimmed.find(':'); colon == std::string::npos) {
    candidate = "http://" + trimmed;
  } else {
    std::string head = trimmed.substr(0, colon);
    bool letters_only = std::all_of(head.begin(), head.end(), is_ascii_alpha);
    if (head.find('.') != std::string::npos || head == "localhost") candidate = "http://" + trimmed;
    else if (head.empty() || letters_only) return fail("不支持的设备地址格式: " + trimmed);
    else candidate = "http://" + trimmed;
  }
  auto url = parse_web_url(candidate);
  if (!url) return fail("无效的设备 HTTP 地址 (" + trimmed + "): " + url.error());
  if (!url->username.empty() || !url->password.empty()) return fail("设备地址不允许包含账号密码凭证");
  if (url->query || url->fragment) return fail("设备地址不能包含查询参数或锚点");
  std::string base = url->scheme + "://" + url->host;
  if (url->port) base += ":" + std::to_string(*url->port);
  return base;
}

}  // namespace kh
