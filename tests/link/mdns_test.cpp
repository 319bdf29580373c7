/*
 * Checks the mDNS lookup used to reach a clock by a ".local" name: the exact query datagram,
 * reading DNS names with compression pointers under a 63-step limit, and finding an IPv4 A record
 * in any section of a response. A source filter accepts only port 5353 from link-local or allowed
 * addresses. Against a fake responder thread, the tests cover the 15-second answer cache, answers
 * that are ignored, unresolved names, and how resolve_clock_host rewrites a clock URL to an
 * address while choosing the Host header.
 */
#include "link/mdns.h"

#include <gtest/gtest.h>

#include "support/link_fixtures.h"
#include "support/mdns_responder.h"

namespace kh {
namespace {

using test::dns_a_record;
using test::dns_message;
using test::dns_name;
using test::dns_pointer;
using test::dns_record;
using test::DnsMessage;

TEST(MdnsQuery, QuestionDatagramIsByteExact) {
  // The datagram is 28 bytes: a 12-byte header asking one question, the 12-byte name "desk.local"
  // as labels, then 4 bytes of type and class.
  auto query = mdns_query_datagram("desk.local");
  ASSERT_TRUE(query);
  const std::string expected(
      "\0\0\0\0\0\x01\0\0\0\0\0\0\x04"
      "desk\x05"
      "local\0\0\x01\x80\x01",
      28);
  EXPECT_EQ(*query, expected);
  // An empty label and a 64-character label cannot be encoded and give no datagram. 63 characters
  // is the longest label allowed.
  EXPECT_FALSE(mdns_query_datagram("a..local"));
  EXPECT_FALSE(mdns_query_datagram(std::string(64, 'a') + ".local"));
  EXPECT_TRUE(mdns_query_datagram(std::string(63, 'a') + ".local"));
}

TEST(MdnsQuery, ReadsNamesWithPointersAndRefusesLoops) {
  // Builds 63 one-letter labels, two bytes each, so 126 bytes, plus "x.x…" as the expected name.
  std::string many_labels, many_names;
  for (int i = 0; i < 63; ++i) {
    many_labels += "\x01x";
    many_names += i ? ".x" : "x";
  }
  struct NameCase {
    const char* name;
    std::string datagram;
    std::size_t offset;
    std::optional<std::pair<std::string, std::size_t>> expected;
  };
  // Each case gives the dotted, lower-case name and the offset just past it in the datagram.
  // "desk.local" takes 1+4+1+5+1 = 12 bytes, so the result is offset 12.
  const std::vector<NameCase> cases = {
      {"plain labels, letters folded", dns_name("Desk.LOCAL") + "!", 0, std::make_pair("desk.local", 12)},
      {"pointer: the offset after the first pointer",
       dns_name("desk.local") +
           "\x03"
           "www" +
           dns_pointer(0) + "!",
       12, std::make_pair("www.desk.local", 18)},
      {"the root name", std::string("\0!", 2), 0, std::make_pair("", 1)},
      {"63 labels", many_labels + std::string("\0!", 2), 0, std::make_pair(many_names, 127)},
      {"64 labels", many_labels + "\x01x" + std::string("\0!", 2), 0, std::nullopt},
      // Labels and pointers count together.
      {"62 labels reached through a pointer: 63 steps", many_labels.substr(2) + std::string("\0", 1) + dns_pointer(0) + "!",
       125, std::make_pair(many_names.substr(2), 127)},
      {"63 labels reached through a pointer: 64 steps", many_labels + std::string("\0", 1) + dns_pointer(0) + "!", 127,
       std::nullopt},
      {"pointers aimed at each other", dns_pointer(2) + dns_pointer(0), 0, std::nullopt},
      {"a pointer aimed at itself", dns_pointer(0) + "!", 0, std::nullopt},
      {"pointer past the end", dns_pointer(40) + "!", 0, std::nullopt},
      {"pointer cut in half", "\xC0", 0, std::nullopt},
      {"label running past the end",
       "\x05"
       "ab",
       0, std::nullopt},
      {"label with nothing after it",
       "\x02"
       "ab",
       0, std::nullopt},
      {"offset outside", "\0", 3, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read_dns_name(c.datagram, c.offset), c.expected);
  }
}

TEST(MdnsQuery, FindsTheAddressInAnySectionAndSkipsTheRest) {
  const std::string q = dns_name("desk.local");
  const Ipv4Address address{192, 168, 1, 9};
  struct AnswerCase {
    const char* name;
    std::string datagram;
    std::optional<Ipv4Address> expected;
  };
  const std::vector<AnswerCase> cases = {
      {"answer section", dns_message({0x8400, {q}, {dns_a_record("desk.local", "192.168.1.9")}, {}, {}}), address},
      {"additional section",
       dns_message({0x8400, {}, {dns_record(q, 12, 1, 120, "xx")}, {}, {dns_a_record("desk.local", "192.168.1.9")}}),
       address},
      {"cache-flush class", dns_message({0x8400, {}, {dns_a_record("desk.local", "192.168.1.9", 0x8001)}, {}, {}}),
       address},
      {"owner name through a pointer",
       dns_message({0x8400, {q}, {dns_record(dns_pointer(12), 1, 1, 120, "\xC0\xA8\x01\x09")}, {}, {}}), address},
      {"capitals in the answer's name", dns_message({0x8400, {}, {dns_a_record("DESK.Local", "192.168.1.9")}, {}, {}}),
       address},
      {"a query, not a response", dns_message({0x0000, {}, {dns_a_record("desk.local", "192.168.1.9")}, {}, {}}),
       std::nullopt},
      {"another name", dns_message({0x8400, {}, {dns_a_record("lamp.local", "192.168.1.9")}, {}, {}}), std::nullopt},
      {"data length not 4", dns_message({0x8400, {}, {dns_record(q, 1, 1, 120, "\xC0\xA8\x01")}, {}, {}}),
       std::nullopt},
      {"an AAAA record", dns_message({0x8400, {}, {dns_record(q, 28, 1, 120, std::string(16, '\1'))}, {}, {}}),
       std::nullopt},
      {"record data cut short",
       dns_message({0x8400, {}, {dns_a_record("desk.local", "192.168.1.9")}, {}, {}}).substr(0, 36), std::nullopt},
      {"a pointer loop in the record name ends the datagram",
       dns_message(
           {0x8400, {}, {dns_pointer(12) + std::string(10, '\0'), dns_a_record("desk.local", "1.2.3.4")}, {}, {}}),
       std::nullopt},
      {"too short for a header", std::string("\0\0\x84\0", 4), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(mdns_answer_address(c.datagram, "desk.local"), c.expected);
  }
}

TEST(MdnsQuery, BelievesOnlyTheMdnsPortOnThisLink) {
  MdnsOptions normal;
  MdnsOptions tests = normal;
  tests.accept_loopback_sources = true;
  // Loopback senders count only with the test allowance, and even then only from port 5353.
  EXPECT_FALSE(mdns_source_allowed(0x7F000001, 5353, normal));
  EXPECT_TRUE(mdns_source_allowed(0x7F000001, 5353, tests));
  EXPECT_FALSE(mdns_source_allowed(0x7F000001, 5354, tests));
  EXPECT_TRUE(mdns_source_allowed(0xA9FE0304, 5353, normal));   // 169.254.3.4, link-local
  EXPECT_FALSE(mdns_source_allowed(0x08080808, 5353, normal));  // 8.8.8.8, never on this link
}

class MdnsResolver : public ::testing::Test {
 protected:
  test::ScratchDir scratch;
  std::string answer_ip = "127.0.0.1";
  // By default the fake responder answers each query with an A record for the name it asked, read
  // from offset 12 right after the header, with the address in answer_ip.
  test::FakeMdnsResponder responder{[this](const std::string& query) {
    auto name = read_dns_name(query, 12);
    return std::vector<test::MdnsAnswer>{
        {dns_message({0x8400, {}, {dns_a_record(name ? name->first : "?", answer_ip)}, {}, {}})}};
  }};
  DeviceLinkState link = answering_link();

  // The responder is a thread of this test: on a busy machine it may answer late, so the cases that
  // expect an answer wait for it longer than the hub would.
  DeviceLinkState answering_link() {
    DeviceLinkState state = test::loopback_link_state(scratch.path(), responder.query_port());
    // The long 20-second deadline applies only to the cases that expect an answer. UnresolvedCases
    // sets the normal deadline back.
    state.mdns.answer_deadline = std::chrono::seconds(20);
    return state;
  }
};

TEST_F(MdnsResolver, AsksOnceAndKeepsTheAnswerForFifteenSeconds) {
  auto first = resolve_mdns_name(link, "desk.local");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(*first, (Ipv4Address{127, 0, 0, 1}));
  auto second = resolve_mdns_name(link, "desk.local");
  ASSERT_TRUE(second);
  // The second lookup is served from the cache, so only one query was ever sent, byte for byte the
  // standard question.
  ASSERT_EQ(responder.queries().size(), 1u);
  EXPECT_EQ(responder.queries()[0], *mdns_query_datagram("desk.local"));

  // An answer 15 s old is no longer used.
  link.mdns_cache->write([](MdnsCache& cache) { cache["desk.local"].expiry = std::chrono::steady_clock::now(); });
  ASSERT_TRUE(resolve_mdns_name(link, "desk.local"));
  EXPECT_EQ(responder.queries().size(), 2u);
}

TEST_F(MdnsResolver, IgnoresAnswersFromElsewhereAndWaitsForAGoodOne) {
  // The first answer comes from the wrong port and is ignored. The second holds only an AAAA
  // record. The third, sent after 20 ms, is the first usable one.
  responder.set_handler([](const std::string&) {
    return std::vector<test::MdnsAnswer>{
        {dns_message({0x8400, {}, {dns_a_record("desk.local", "10.9.9.9")}, {}, {}}), 0, false},  // wrong port
        {dns_message({0x8400, {}, {dns_record(dns_name("desk.local"), 28, 1, 1, std::string(16, '\1'))}, {}, {}})},
        {dns_message({0x8400, {}, {dns_a_record("desk.local", "127.0.0.5")}, {}, {}}), 20},
    };
  });
  auto address = resolve_mdns_name(link, "desk.local");
  ASSERT_TRUE(address) << address.error();
  EXPECT_EQ(*address, (Ipv4Address{127, 0, 0, 5}));
}

TEST_F(MdnsResolver, UnresolvedCases) {
  // The only answer comes from the wrong port, so the lookup runs to the normal deadline and
  // reports "mdns_unresolved".
  link.mdns.answer_deadline = MdnsOptions{}.answer_deadline;  // no good answer ever comes
  responder.set_handler([](const std::string&) {
    return std::vector<test::MdnsAnswer>{
        {dns_message({0x8400, {}, {dns_a_record("desk.local", "127.0.0.9")}, {}, {}}), 0, false}};
  });
  auto spoofed = resolve_mdns_name(link, "desk.local");
  ASSERT_FALSE(spoofed);
  EXPECT_EQ(spoofed.error(), "mdns_unresolved");

  // With no handler the responder stays silent, which gives the same error.
  responder.set_handler(nullptr);
  auto silent = resolve_mdns_name(link, "desk.local");
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error(), "mdns_unresolved");

  auto before = responder.queries().size();
  // A name with an empty label cannot be made into a query, so it fails without sending anything.
  auto bad_label = resolve_clock_host(link, "http://a..local", "/");
  ASSERT_FALSE(bad_label);
  EXPECT_EQ(bad_label.error(), "mdns_unresolved");
  EXPECT_EQ(responder.queries().size(), before) << "nothing is sent for a name that cannot be asked";
}

TEST_F(MdnsResolver, RewritesTheUrlAndDecidesTheHostHeader) {
  answer_ip = "192.168.1.9";
  struct UrlCase {
    std::string clock_url;
    std::string path;
    std::string url;
    std::optional<std::string> host;
  };
  const std::vector<UrlCase> cases = {
      {"http://Desk.Local:8080/", "/api", "http://192.168.1.9:8080/api", "desk.local:8080"},
      {"http://desk.local:80/", "", "http://192.168.1.9/", "desk.local"},
      {"desk.local", "/x?y=1", "http://192.168.1.9/x?y=1", "desk.local"},
      {"http://LocalHost:8080/api", "", "http://127.0.0.1:8080/api", "localhost"},
      {"http://[fe80::1]/", "", "http://[fe80::1]/", std::nullopt},
      {" 192.168.1.20// ", "/api/status", "http://192.168.1.20/api/status", std::nullopt},
      {"http://10.0.0.5/base", "/api/status", "http://10.0.0.5/base/api/status", std::nullopt},
      {"https://clock.example.org:443", "", "https://clock.example.org/", std::nullopt},
      {"http://desk.local./", "/a", "http://desk.local./a", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.clock_url);
    auto resolved = resolve_clock_host(link, c.clock_url, c.path);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->url, c.url);
    EXPECT_EQ(resolved->host_header, c.host);
  }
  // Only the two ".local" names were asked for, both in lower case.
  auto queries = responder.queries();
  // "localhost" is never sent as a query, and the second desk.local lookup in the table comes from
  // the cache.
  ASSERT_EQ(queries.size(), 1u) << "the second lookup of desk.local comes from the cache";
  EXPECT_EQ(queries[0], *mdns_query_datagram("desk.local"));
  EXPECT_EQ(link.mdns_cache->read()->count("desk.local"), 1u);

  // A blank in the host name and a port above 65535 make the URL invalid. The error begins with
  // the URL as given.
  auto invalid = resolve_clock_host(link, "http://bad host:99999", "/");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().rfind("Invalid clock URL http://bad host:99999: ", 0), 0u) << invalid.error();
}

}  // namespace
}  // namespace kh
