// Multicast-DNS answers: every datagram that reaches the resolver's socket during a question is
// parsed, including the chatter of other devices on the link, so parsing must stay cheap even for
// full-size packets packed with compressed names.
#include <benchmark/benchmark.h>

#include <string>

#include "link/mdns.h"
#include "support/mdns_responder.h"

namespace {

using kh::test::dns_a_record;
using kh::test::dns_message;
using kh::test::dns_name;
using kh::test::dns_pointer;
using kh::test::dns_record;
using kh::test::DnsMessage;

const std::string kName = "rz40-clock.local";

// The clock's own answer: one A record.
std::string direct_answer() {
  DnsMessage m;
  m.answers = {dns_a_record(kName, "192.168.1.42", 0x8001)};
  return dns_message(m);
}

// A busy responder's packet: service records of other devices first, names compressed against
// the first one, the clock's address last in the additional section.
std::string busy_answer(int records) {
  DnsMessage m;
  m.questions = {dns_name("_services._dns-sd._udp.local")};
  const std::string first = "printer-" + std::string(40, 'p') + "._ipp._tcp.local";
  m.answers.push_back(dns_record(dns_name(first), 12, 1, 120, dns_name("_ipp._tcp.local")));
  for (int i = 1; i < records; ++i) {
    // "<label>" followed by a pointer to the first answer's owner name (offset 12 + question).
    std::string label = "device-" + std::to_string(i);
    std::string owner = std::string(1, static_cast<char>(label.size())) + label + dns_pointer(12 + 34);
    m.answers.push_back(dns_record(owner, 16, 1, 4500, std::string(40, 't')));
  }
  m.additional = {dns_a_record(kName, "192.168.1.42", 0x8001)};
  return dns_message(m);
}

// The parser's bound: every record's owner is a pointer into a chain of 30 one-letter labels,
// each followed by a pointer to the next (62 steps, just inside the 63 the parser follows), in a
// datagram as large as a jumbo frame. No name matches, so the whole datagram is read.
std::string pointer_chain_answer() {
  constexpr std::size_t kHeader = 12;
  constexpr std::size_t kChainData = kHeader + 4 + 10;  // after the first owner and its fixed part
  constexpr int kLinks = 30;
  // The first record's owner starts the chain; its data holds the rest of it.
  std::string chain_rest;
  for (int i = 1; i < kLinks; ++i) {
    auto next = static_cast<std::uint16_t>(kChainData + 4 * i);
    chain_rest += std::string("\x01") + "a" + dns_pointer(next);
  }
  chain_rest += std::string("\x01") + "b" + std::string(1, '\0');
  DnsMessage m;
  m.answers.push_back(dns_record(std::string("\x01") + "a" + dns_pointer(kChainData), 16, 1, 120, chain_rest));
  std::size_t size = kHeader + m.answers.front().size();
  const std::string record = dns_record(dns_pointer(kHeader), 1, 1, 120, std::string("\x0a\x00\x00\x01", 4));
  while (size + record.size() <= 8900) {
    m.answers.push_back(record);
    size += record.size();
  }
  return dns_message(m);
}

void run_parse(benchmark::State& state, const std::string& datagram, bool expect_hit) {
  if (kh::mdns_answer_address(datagram, kName).has_value() != expect_hit) {
    state.SkipWithError("unexpected parse result");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(kh::mdns_answer_address(datagram, kName));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(datagram.size()));
  state.SetItemsProcessed(state.iterations());
  state.counters["datagram_bytes"] = static_cast<double>(datagram.size());
}

void BM_MdnsDirectAnswer(benchmark::State& state) { run_parse(state, direct_answer(), true); }
BENCHMARK(BM_MdnsDirectAnswer);

void BM_MdnsBusyAnswer(benchmark::State& state) {
  run_parse(state, busy_answer(static_cast<int>(state.range(0))), true);
}
BENCHMARK(BM_MdnsBusyAnswer)->Arg(4)->Arg(20)->Arg(100);

void BM_MdnsPointerChains(benchmark::State& state) { run_parse(state, pointer_chain_answer(), false); }
BENCHMARK(BM_MdnsPointerChains);

void BM_MdnsQueryDatagram(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kh::mdns_query_datagram(kName));
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_MdnsQueryDatagram);

}  // namespace
