// libFuzzer target for the encrypted LAN channel's replies under a fixed pair key: the input is read
// as a reply body (envelope text, then opening), and is also sealed as a reply's plaintext, which
// must open to itself and stop opening once one bit of it changes.
#include <array>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "link/base64.h"
#include "link/clock_lan_channel.h"

namespace {

using Json = nlohmann::json;

// Aborting turns any broken property into a crash that libFuzzer records.
void check(bool condition) {
  if (!condition) std::abort();
}

// The key bytes are 0 through 31, so every run seals and opens under the same key.
std::array<std::uint8_t, 32> pair_key() {
  std::array<std::uint8_t, 32> key{};
  for (std::size_t i = 0; i < key.size(); ++i) key[i] = static_cast<std::uint8_t>(i);
  return key;
}

// Built once and shared by every input. open_clock_lan_reply reads the pair key from it.
const kh::ClockLanSession& session() {
  static const kh::ClockLanSession s{pair_key(), "http://10.0.0.2/", "00112233445566778899aabbccddeeff", nullptr};
  return s;
}

// Sealing and opening both use this associated data, the reply label followed by a fixed suffix,
// so the two sides agree.
const std::string& reply_aad() {
  static const std::string aad = std::string(kh::kClockLanReplyLabel) + "a0a1a2a3a4a5a6a7a8a9aaab";
  return aad;
}

// These are the only failure texts accepted from open_clock_lan_reply. Any other error aborts.
bool is_open_error(const std::string& error) {
  return error == "Invalid clock LAN response nonce" || error == "Invalid clock LAN response encoding" ||
         error == "Clock LAN response authentication failed" || error == "Invalid authenticated clock LAN reply";
}

void read_body(std::string_view body) {
  auto envelope = kh::parse_local_intercom_envelope(body);
  // Bodies that do not parse as an envelope are not checked further.
  if (!envelope) return;
  // What the text form accepts, the value form reads alike.
  Json value = Json::parse(body.begin(), body.end(), nullptr, /*allow_exceptions=*/false);
  auto from_value = kh::read_local_intercom_envelope(value);
  check(from_value && from_value->nonce == envelope->nonce && from_value->data == envelope->data);

  // Writing the envelope back out and parsing it again must keep the nonce and data unchanged.
  auto again = kh::parse_local_intercom_envelope(kh::envelope_json(*envelope));
  check(again && again->nonce == envelope->nonce && again->data == envelope->data);

  auto opened = kh::open_clock_lan_reply(session(), reply_aad(), *envelope);
  check(opened.ok() || is_open_error(opened.error()));
}

void seal_and_open(std::string_view plaintext, std::uint8_t salt) {
  std::uint8_t nonce[12] = {};
  // Each nonce byte is salt + i*31 wrapped to 8 bits. For example, salt 0 gives 0, 31, 62, and so
  // on, so the nonce follows the last input byte.
  for (std::size_t i = 0; i < sizeof nonce; ++i) nonce[i] = static_cast<std::uint8_t>(salt + i * 31);
  auto sealed = kh::seal_local_intercom_envelope(pair_key(), nonce, reply_aad(), plaintext);
  check(sealed.has_value());
  auto opened = kh::open_local_intercom_envelope(pair_key(), reply_aad(), *sealed);
  check(opened && *opened == plaintext);

  auto reply = kh::open_clock_lan_reply(session(), reply_aad(), *sealed);
  // The plaintext is arbitrary, so the reply may fail only as invalid content, never on
  // authentication.
  check(reply.ok() || reply.error() == "Invalid authenticated clock LAN reply");

  auto bytes = kh::base64_decode(sealed->data);
  // The ciphertext is the plaintext plus a 16-byte tag, so it is never empty and the index below
  // stays in range.
  check(bytes && bytes->size() == plaintext.size() + 16);
  (*bytes)[salt % bytes->size()] ^= static_cast<char>(1u << (salt % 8));
  kh::LocalIntercomEnvelope tampered{sealed->nonce, kh::base64_encode(*bytes)};
  auto refused = kh::open_local_intercom_envelope(pair_key(), reply_aad(), tampered);
  check(!refused && refused.error() == "Clock LAN response authentication failed");
  // Adding even one character to the associated data must stop the envelope from opening.
  auto other_aad = kh::open_local_intercom_envelope(pair_key(), reply_aad() + "0", *sealed);
  check(!other_aad);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  read_body(input);
  // The last input byte serves as the salt, and 0 is used for empty input, which is still sealed
  // and opened.
  seal_and_open(input, size > 0 ? data[size - 1] : 0);
  return 0;
}
