#pragma once
// A fake multicast-DNS responder on loopback for the resolver's tests: the resolver's question is
// pointed at `query_port()` on 127.0.0.1, and each scripted answer is sent back from port 5353 (as
// a real responder does) or, to test the source check, from another port. Also builders for DNS
// messages, so tests can write odd packets as tables.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kh::test {

struct MdnsAnswer {
  std::string datagram;
  int delay_ms = 0;
  bool from_mdns_port = true;  // false: sent from an ordinary port
};

using MdnsHandler = std::function<std::vector<MdnsAnswer>(const std::string& query)>;

class FakeMdnsResponder {
 public:
  explicit FakeMdnsResponder(MdnsHandler handler);
  ~FakeMdnsResponder();
  FakeMdnsResponder(const FakeMdnsResponder&) = delete;
  FakeMdnsResponder& operator=(const FakeMdnsResponder&) = delete;

  unsigned short query_port() const;
  std::vector<std::string> queries() const;
  void set_handler(MdnsHandler handler);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A name in wire form: length-prefixed labels and a zero byte.
std::string dns_name(const std::string& dotted);
// A compression pointer to `offset`.
std::string dns_pointer(std::uint16_t offset);
// One resource record with an already encoded owner name.
std::string dns_record(const std::string& wire_name, std::uint16_t type, std::uint16_t klass, std::uint32_t ttl,
                       const std::string& data);
std::string dns_a_record(const std::string& dotted_name, const std::string& ipv4, std::uint16_t klass = 1);

// A whole message. `questions` are encoded names (type and class are appended).
struct DnsMessage {
  std::uint16_t flags = 0x8400;  // a response, authoritative
  std::vector<std::string> questions;
  std::vector<std::string> answers;
  std::vector<std::string> authority;
  std::vector<std::string> additional;
};
std::string dns_message(const DnsMessage& message);

}  // namespace kh::test
