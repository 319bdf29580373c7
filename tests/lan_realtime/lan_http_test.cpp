// The LAN server's HTTP rules without sockets: peers, head parsing, lengths, origins, answers and
// the WAV inside an upload.
#include <gtest/gtest.h>

#include "lan_realtime/lan_http.h"
#include "lan_realtime/lan_ws.h"

namespace kh {
namespace {

TEST(LanPeers, OnlyLocalNetworksAreServed) {
  struct Case {
    const char* address;
    bool served;
    bool loopback;
  };
  for (const auto& c : std::vector<Case>{{"127.0.0.1", true, true},
                                         {"127.8.9.10", true, true},
                                         {"::1", true, true},
                                         {"::ffff:127.0.0.1", true, true},
                                         {"10.0.0.7", true, false},
                                         {"172.16.0.1", true, false},
                                         {"172.31.255.254", true, false},
                                         {"172.15.0.1", false, false},
                                         {"172.32.0.1", false, false},
                                         {"192.168.1.20", true, false},
                                         {"192.169.1.20", false, false},
                                         {"169.254.3.4", true, false},
                                         {"fe80::1%eth0", true, false},
                                         {"fd00::5", true, false},
                                         {"::ffff:192.168.0.2", true, false},
                                         {"::ffff:8.8.8.8", false, false},
                                         {"8.8.8.8", false, false},
                                         {"100.64.0.1", false, false},
                                         {"2001:db8::1", false, false},
                                         {"", false, false},
                                         {"not-an-address", false, false}}) {
    // The address is streamed into each failure so that a failing row names itself.
    EXPECT_EQ(lan_peer_allowed(c.address), c.served) << c.address;
    EXPECT_EQ(lan_peer_is_loopback(c.address), c.loopback) << c.address;
  }
}

// The head shows the parser's leniencies: the method is upper-cased, header names are lower-cased
// and trimmed even with a blank before the colon, values are trimmed, a line with no colon is
// skipped, and the target is split at its first '?'.
TEST(LanHttpHead, RequestLineHeadersAndTarget) {
  auto r = parse_request_head("get /api/v1/lan/status?x=1&y HTTP/1.1\r\nOrigin : kalvory://app \r\nX-A: 1\r\n"
                              "x-a: 2\r\nno colon here\r\nContent-Length:+512");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->method, "GET");
  EXPECT_EQ(r->target, "/api/v1/lan/status?x=1&y");
  EXPECT_EQ(r->path, "/api/v1/lan/status");
  EXPECT_EQ(r->query, "x=1&y");
  EXPECT_EQ(r->header("origin"), "kalvory://app");
  EXPECT_EQ(r->header("x-a"), "2");  // the last of a repeated name
  // Three entries: origin, one x-a (a repeated name overwrites), and content-length; the
  // colon-less line is not stored.
  EXPECT_EQ(r->headers.size(), 3u);

  // A request line holding only a method still parses, and the target and path default to "/".
  auto bare = parse_request_head("OPTIONS");
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->target, "/");
  EXPECT_EQ(bare->path, "/");

  // The result is the offset where the blank-line CRLFCRLF starts, not where it ends: "GET /
  // HTTP/1.1" is 14 bytes. A lone CRLF, or a terminator missing its last byte, gives nullopt.
  EXPECT_EQ(find_head_end("GET / HTTP/1.1\r\n\r\nbody"), 14u);
  EXPECT_FALSE(find_head_end("GET / HTTP/1.1\r\n"));
  EXPECT_FALSE(find_head_end("\r\n\r"));
}

// Accepted values are one optional leading '+' followed only by digits, fitting in 64 bits.
// 18446744073709551615 is the largest value; one more overflows and is refused. A sign alone,
// empty text, inner blanks, a doubled sign or an absent header all give nullopt.
TEST(LanHttpHead, ContentLengthAndUpgradeValues) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::uint64_t> length;
  };
  for (const auto& c : std::vector<Case>{{"512", 512},
                                         {"+512", 512},
                                         {"0", 0},
                                         {"18446744073709551615", UINT64_MAX},
                                         {"18446744073709551616", std::nullopt},
                                         {"-1", std::nullopt},
                                         {"+", std::nullopt},
                                         {"-", std::nullopt},
                                         {"", std::nullopt},
                                         {"abc", std::nullopt},
                                         {"1 2", std::nullopt},
                                         {"++1", std::nullopt},
                                         {std::nullopt, std::nullopt}})
    EXPECT_EQ(parse_content_length(c.value), c.length) << c.value.value_or("(absent)");

  // The answer has three states: nullopt when the header is absent, false when it is present
  // without the token, and true when one comma-separated token matches regardless of case.
  EXPECT_EQ(header_requests_websocket(std::nullopt), std::nullopt);
  EXPECT_EQ(header_requests_websocket("h2c"), false);
  EXPECT_EQ(header_requests_websocket("Foo, WebSocket"), true);
  // RFC 6455's own example, with blanks around the key.
  EXPECT_EQ(websocket_accept_key(" dGhlIHNhbXBsZSBub25jZQ== "), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// The server refuses a head with a NUL before it looks at Host; the rule holds on its own as well.
TEST(LanHttpHead, HostRuleReadsTheWholeValue) {
  using namespace std::string_literals;
  // The s-suffixed literals keep their embedded NUL, so each value is refused even when the text
  // before the NUL alone would be an allowed host.
  const std::pair<std::string, bool> cases[] = {
      {"192.168.1.20:8765", true},
      {"192.168.1.20\0:8765"s, false},
      {"127.0.0.1\0.rebind.example"s, false},
      {"localhost\0"s, false},
      {"[::1\0]:8765"s, false},
  };
  // The size is streamed instead of the host, since the host holds a NUL.
  for (const auto& [host, served] : cases) EXPECT_EQ(lan_host_allowed(host), served) << host.size();
}

// The app origin is always listed; the two loopback http origins are added only when a port is
// known. An absent or blank Origin is allowed but echoes nothing. Other origins must match a
// listed one exactly after trimming: case, port and the literal "null" all count.
TEST(LanHttpOrigins, OnlyTheHubsOwnOriginsAreEchoed) {
  const auto own = hub_origins(4321);
  EXPECT_EQ(own, (std::vector<std::string>{"kalvory://app", "http://127.0.0.1:4321", "http://localhost:4321"}));
  EXPECT_EQ(hub_origins(std::nullopt), std::vector<std::string>{"kalvory://app"});
  struct Case {
    std::optional<std::string> origin;
    bool allowed;
    std::optional<std::string> echo;
  };
  for (const auto& c : std::vector<Case>{{std::nullopt, true, std::nullopt},
                                         {"  ", true, std::nullopt},
                                         {"kalvory://app", true, "kalvory://app"},
                                         {" http://127.0.0.1:4321 ", true, "http://127.0.0.1:4321"},
                                         {"http://localhost:4321", true, "http://localhost:4321"},
                                         {"http://localhost:4322", false, std::nullopt},
                                         {"http://192.168.1.20:5173", false, std::nullopt},
                                         {"http://10.example", false, std::nullopt},
                                         {"KALVORY://APP", false, std::nullopt},
                                         {"null", false, std::nullopt}}) {
    // The key is stored lower-case because the parsed head keeps header names lower-cased.
    LanHttpRequest r;
    if (c.origin) r.headers["origin"] = *c.origin;
    auto check = check_origin(r, own);
    EXPECT_EQ(check.allowed, c.allowed) << c.origin.value_or("(absent)");
    EXPECT_EQ(check.echo, c.echo) << c.origin.value_or("(absent)");
  }
}

// With no echo there is no Access-Control-Allow-Origin line, and Content-Length 32 is the byte
// count of the JSON body.
TEST(LanHttpAnswers, ExactBytes) {
  EXPECT_EQ(lan_json_response(kHttpNotFound, std::nullopt, R"({"ok":false,"error":"not_found"})"),
            "HTTP/1.1 404 Not Found\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, Authorization, X-Requested-With, Upgrade, Connection\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Vary: Origin\r\n"
            "Content-Type: application/json\r\n"
            "Content-Length: 32\r\n"
            "Connection: close\r\n\r\n"
            R"({"ok":false,"error":"not_found"})");
  // With an echo, Allow-Origin comes first among the CORS lines, and the empty body still states
  // Content-Length 0.
  EXPECT_EQ(lan_no_content_response(std::string("kalvory://app")),
            "HTTP/1.1 204 No Content\r\n"
            "Access-Control-Allow-Origin: kalvory://app\r\n"
            "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
            "Access-Control-Allow-Headers: Content-Type, Authorization, X-Requested-With, Upgrade, Connection\r\n"
            "Access-Control-Allow-Private-Network: true\r\n"
            "Vary: Origin\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
  // The upgrade keeps the connection open, so unlike the other answers it has no "Connection:
  // close". The CORS lines follow the accept line, and the head ends with Vary and the blank line.
  const std::string upgrade = lan_upgrade_response("dGhlIHNhbXBsZSBub25jZQ==", std::nullopt);
  EXPECT_EQ(upgrade.substr(0, upgrade.find("Access-Control")),
            "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
            "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n");
  EXPECT_EQ(upgrade.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(upgrade.ends_with("Vary: Origin\r\n\r\n"));
}

// Builds a 44-byte header followed by data: "RIFF", the declared size as 4 little-endian bytes,
// "WAVEfmt ", then 28 filler bytes. The declared size counts from byte 8, so an exact file has
// declared + 8 bytes.
std::string riff(std::uint32_t declared, std::size_t data_bytes) {
  std::string w = "RIFF";
  for (int i = 0; i < 4; ++i) w += static_cast<char>((declared >> (8 * i)) & 0xFF);
  w += "WAVEfmt ";
  w += std::string(28, 'f');
  w += std::string(data_bytes, 'd');
  return w;
}

TEST(LanUpload, WavIsFoundInsideAnyBody) {
  // 136 declared plus 8 gives 144, which is 44 header bytes plus 100 data bytes.
  const std::string wav = riff(36 + 100, 100);  // 144 bytes, declared exactly
  EXPECT_EQ(extract_wav_payload(wav), wav);
  // The payload starts at "RIFF" and ends 8 + declared bytes later, so the multipart boundary
  // after it is cut off.
  const std::string multipart = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\n" + wav + "\r\n--b--\r\n";
  EXPECT_EQ(extract_wav_payload(multipart), wav);                  // trailers after the declared end dropped
  // A declared end of 1000008 lies past the 144-byte body, so everything from "RIFF" to the body's
  // end is returned.
  EXPECT_EQ(extract_wav_payload(riff(1000000, 100)), riff(1000000, 100));  // declared end capped at the body
  // 4 + 8 = 12 is below 44, so the declared size is ignored; the leading "xx" shows that "RIFF" is
  // searched for, not expected at offset 0.
  const std::string tiny = riff(4, 100);                           // declared end before offset 44: rest of body
  EXPECT_EQ(extract_wav_payload("xx" + tiny), tiny);
  // Fewer than 44 bytes from "RIFF" onward give nothing.
  EXPECT_FALSE(extract_wav_payload(riff(36, 0).substr(0, 43)));    // 43 bytes, even with RIFF
  EXPECT_FALSE(extract_wav_payload(std::string(200, 'a')));
  // Here "RIFF" sits 11 bytes from the end, with too little room for a header and only part of the
  // WAVE tag.
  EXPECT_FALSE(extract_wav_payload(std::string(190, 'a') + "RIFF0000WAV"));
}

// The first byte is 0x80 | opcode, with the final bit set. Lengths up to 125 fit in the second
// byte; 126 to 65535 use marker 0x7e plus 2 big-endian bytes; larger lengths use 0x7f plus 8
// bytes, so 65536 ends in 01 00 00. No mask bit is set.
TEST(LanWsFraming, HeaderLengthsAndMask) {
  EXPECT_EQ(ws_frame_header(1, 5), std::string("\x81\x05", 2));
  EXPECT_EQ(ws_frame_header(2, 125), std::string("\x82\x7d", 2));
  EXPECT_EQ(ws_frame_header(2, 126), std::string("\x82\x7e\x00\x7e", 4));
  EXPECT_EQ(ws_frame_header(10, 65535), std::string("\x8a\x7e\xff\xff", 4));
  EXPECT_EQ(ws_frame_header(2, 65536), std::string("\x82\x7f\x00\x00\x00\x00\x00\x01\x00\x00", 10));
  // Bytes are read big-endian over the string's length: 0x0100 is 256, and 8 bytes ending 01 00 00
  // 01 give 2^24 + 1.
  EXPECT_EQ(ws_read_be(std::string("\x01\x00", 2)), 256u);
  EXPECT_EQ(ws_read_be(std::string("\x00\x00\x00\x00\x01\x00\x00\x01", 8)), 16777217u);
  // Unmasking XORs byte i with key[i % 4], and the same step both masks and unmasks: 'H' (0x48) ^
  // 0x37 gives 0x7f.
  std::string payload = "Hello";
  const unsigned char key[4] = {0x37, 0xfa, 0x21, 0x3d};
  ws_unmask(payload.data(), payload.size(), key);
  EXPECT_EQ(payload, std::string("\x7f\x9f\x4d\x51\x58", 5));  // RFC 6455's masked "Hello"
}

}  // namespace
}  // namespace kh
