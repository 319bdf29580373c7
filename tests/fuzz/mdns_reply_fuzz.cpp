// libFuzzer target for the multicast-DNS answers the hub reads: any datagram goes through the name
// reader and the address search, and a question built from the input must be read back, and
// answered by a record that points at it.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/text.h"
#include "link/mdns.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

void put_u16(std::string& out, std::uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v & 0xFF);
}

// The question for `name` turned into its own answer: response bit, one answer record whose owner
// is a pointer to the question's name.
void check_round_trip(const std::string& name, const kh::Ipv4Address& address) {
  auto query = kh::mdns_query_datagram(name);
  if (!query) return;
  auto read = kh::read_dns_name(*query, 12);
  // The reader stops at 63 labels, the builder does not.
  if (std::count(name.begin(), name.end(), '.') >= 63) {
    check(!read.has_value());
    return;
  }
  check(read.has_value() && read->second == query->size() - 4);
  if (kh::to_valid_utf8(name) != name) return;
  const std::string lower = kh::ascii_lower(name);
  check(read->first == lower);
  // The answer reaches the name through a pointer, and the pointer is a step too: 63 labels behind
  // it make 64 steps, which the reader refuses, so there is no address.
  const bool one_step_too_many = std::count(name.begin(), name.end(), '.') == 62;

  std::string answer = *query;
  answer[2] = static_cast<char>(0x84);  // a response with authority
  answer[7] = 1;                        // one answer record
  answer += "\xC0\x0C";
  put_u16(answer, 1);       // type A
  put_u16(answer, 0x8001);  // class IN, cache flush
  put_u16(answer, 0);
  put_u16(answer, 120);  // time to live
  put_u16(answer, 4);
  for (auto byte : address) answer += static_cast<char>(byte);
  const auto found = kh::mdns_answer_address(answer, lower);
  check(one_step_too_many ? !found.has_value() : found == address);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view datagram(reinterpret_cast<const char*>(data), size);

  for (std::size_t offset : {std::size_t{0}, std::size_t{12}, size > 0 ? std::size_t{data[0]} : 0}) {
    if (auto name = kh::read_dns_name(datagram, offset)) check(name->second <= size && name->second > offset);
  }
  kh::mdns_answer_address(datagram, "rz40-clock.local");
  if (auto question = kh::read_dns_name(datagram, 12)) kh::mdns_answer_address(datagram, question->first);

  // The first bytes also serve as a host name, the next four as its address.
  if (size >= 4) {
    const kh::Ipv4Address address{data[0], data[1], data[2], data[3]};
    check_round_trip(std::string(datagram.substr(4, 300)), address);
  }
  return 0;
}
