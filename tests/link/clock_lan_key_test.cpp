/*
 * Checks the per-clock LAN key and the rules for when the clock can be reached over the LAN. Each
 * test works in a temporary home folder, where the key files sit under ".kalvory". A clock's MAC,
 * in any of its written forms, names one key file. That file must hold exactly 64 lower-case hex
 * characters, and it is created once with owner-only access, with every concurrent creator getting
 * the same key. The tests also cover which link state counts as local-talk capable, and which
 * addresses, key files and challenges produce a LAN target.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <thread>

#include "core/paths.h"
#include "link/clock_lan_key.h"
#include "support/temp_home.h"

namespace kh {
namespace {

// A 64-character lower-case hex key, the only form the reader accepts.
const std::string kPairKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// A clock link state that passes every support and target check: connected, version 1.0.6, a
// private Wi-Fi address, LAN ready with WebSocket and a challenge, and a MAC that has a key file.
// Each test changes one field of it to hit one rule.
GlintState paired_clock() {
  GlintState s;
  s.connected = true;
  s.via = "usb+http";
  s.usb_port = "/dev/ttyACM0";
  s.fw_variant = "parley-clock";
  s.fw_version = "1.0.6";
  s.wifi_ip = "192.168.1.50";
  s.local_talk_lan_ready = true;
  s.local_talk_lan_ws = true;
  s.local_talk_lan_challenge = "0123456789abcdef0123456789abcdef";
  s.device_mac = "AA:BB:CC:00:11:22";
  return s;
}

// Dashes, colons, no separators, upper case and blanks around the MAC all fold to the same twelve
// lower-case digits, so one clock always maps to one file.
TEST(ClockLanKey, FileNameFromAnyMacForm) {
  test::TempHome home;
  for (const char* mac : {"AA-BB-CC-00-11-22", "aa:bb:cc:00:11:22", "aabbcc001122", " AABBCC001122 "})
    EXPECT_EQ(clock_lan_key_path(mac), home.data_dir() / "clock-lan-aabbcc001122.key") << mac;
  // An all-zero MAC and a text that is not a MAC give no path at all, so no key file can be made
  // for them.
  EXPECT_EQ(clock_lan_key_path("00:00:00:00:00:00"), std::nullopt);
  EXPECT_EQ(clock_lan_key_path("desk clock"), std::nullopt);
}

// Each case is 64 characters or close to it. A trailing newline, 63 characters, upper-case digits,
// or a blank replacing the first digit (still 64 long) are all refused, both from the file and by
// the decoder.
TEST(ClockLanKey, ReadsOnlyExactLowerCaseHex) {
  test::TempHome home;
  // The same file the key reader looks up for MAC aabbcc001122, given relative to the temporary
  // home.
  const auto name = std::filesystem::path(".kalvory") / "clock-lan-aabbcc001122.key";
  const std::pair<std::string, bool> cases[] = {
      {kPairKey, true},
      {kPairKey + "\n", false},
      {kPairKey.substr(0, 63), false},
      {"00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF", false},
      {" " + kPairKey.substr(1), false},
  };
  for (const auto& [content, valid] : cases) {
    home.write(name, content);
    EXPECT_EQ(read_clock_lan_key("aabbcc001122").has_value(), valid) << content;
    EXPECT_EQ(decode_clock_lan_key(content).has_value(), valid) << content;
  }
}

// The data folder is made first, because creation does not make it (see CreationFailures).
TEST(ClockLanKey, CreatedOncePrivateAndWhole) {
  test::TempHome home;
  ASSERT_TRUE(create_dir_all(app_data_dir()));
  auto first = load_or_create_clock_lan_key("AA-BB-CC-00-11-22");
  ASSERT_TRUE(first) << first.error();
  EXPECT_TRUE(decode_clock_lan_key(*first));
  auto path = home.data_dir() / "clock-lan-aabbcc001122.key";
  // The file holds exactly the returned key, with no newline, so the strict reader accepts it on
  // the next run.
  EXPECT_EQ(home.read(".kalvory/clock-lan-aabbcc001122.key"), *first);
  struct stat info{};
  ASSERT_EQ(::stat(path.c_str(), &info), 0);
  // Only the owner may read and write the key: mode 0600.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  std::set<std::string> files;
  // Listing the folder shows that key creation leaves only the final key file, with no staging or
  // temporary file next to it.
  for (const auto& entry : std::filesystem::directory_iterator(home.data_dir())) files.insert(entry.path().filename());
  EXPECT_EQ(files, std::set<std::string>{"clock-lan-aabbcc001122.key"}) << "no staging file is left behind";

  // The same clock in another MAC form reads back the stored key. A MAC that differs in its last
  // digit gets its own, different key.
  auto again = load_or_create_clock_lan_key("aabbcc001122");
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *first);
  auto other = load_or_create_clock_lan_key("aa:bb:cc:00:11:23");
  ASSERT_TRUE(other);
  EXPECT_NE(*other, *first);
}

TEST(ClockLanKey, CreationFailures) {
  test::TempHome home;
  // With no data folder, creation fails with a fixed message and does not make the folder itself.
  auto no_folder = load_or_create_clock_lan_key("aabbcc001122");
  EXPECT_EQ(no_folder.ok() ? "" : no_folder.error(), "Could not save the local clock key");
  EXPECT_FALSE(std::filesystem::exists(home.data_dir())) << "the data folder is not created here";

  // An all-zero MAC is refused before any file is touched.
  auto no_identity = load_or_create_clock_lan_key("00-00-00-00-00-00");
  EXPECT_EQ(no_identity.ok() ? "" : no_identity.error(), "Clock identity unavailable");

  // A file that is not a valid key is reported and left as it is. Creation never writes over it,
  // so a key already given to a clock is not lost.
  home.write(".kalvory/clock-lan-aabbcc001122.key", "damaged");
  auto damaged = load_or_create_clock_lan_key("aabbcc001122");
  EXPECT_EQ(damaged.ok() ? "" : damaged.error(), "The local clock key could not be read");
  EXPECT_EQ(home.read(".kalvory/clock-lan-aabbcc001122.key"), "damaged") << "a damaged key is never replaced";
}

// Eight threads create the key for one clock at the same time. Each stores either its key or its
// error text, so a failure in any thread also shows up as a mismatch.
TEST(ClockLanKey, ConcurrentCreatorsAgreeOnOneKey) {
  test::TempHome home;
  ASSERT_TRUE(create_dir_all(app_data_dir()));
  std::vector<std::string> keys(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < keys.size(); ++i)
    threads.emplace_back([&, i] {
      auto key = load_or_create_clock_lan_key("aa:bb:cc:00:11:22");
      keys[i] = key ? *key : key.error();
    });
  for (auto& t : threads) t.join();
  // All threads agree, and the file holds that same key, so there was exactly one winning write.
  for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
  EXPECT_EQ(read_clock_lan_key("aabbcc001122"), keys[0]);
}

// The decoder takes exactly 32 lower-case hex characters (16 bytes). 31 characters, 33 characters
// and upper-case digits are refused.
TEST(ClockLanKey, DecodeHex16) {
  EXPECT_TRUE(decode_hex16("0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(decode_hex16("0123456789abcdef0123456789abcde"));
  EXPECT_FALSE(decode_hex16("0123456789abcdef0123456789abcdef0"));
  EXPECT_FALSE(decode_hex16("0123456789ABCDEF0123456789abcdef"));
  // Bytes come out in pairs from the left: "ff" is byte 0, and the last four digits "a001" give
  // byte 14 = 0xA0 and byte 15 = 0x01.
  auto bytes = decode_hex16("ff00000000000000000000000000a001");
  ASSERT_TRUE(bytes);
  EXPECT_EQ((*bytes)[0], 0xFF);
  EXPECT_EQ((*bytes)[14], 0xA0);
  EXPECT_EQ((*bytes)[15], 0x01);
}

// Local talk over USB works with 1.0.5 when the clock came over USB. The LAN rule needs version
// 1.0.6.
TEST(LocalTalkSupport, EditionVersionAndLink) {
  GlintState usb_105 = paired_clock();
  usb_105.via = "usb";
  usb_105.fw_version = "1.0.5";
  EXPECT_TRUE(local_talk_usb_supported(usb_105));
  EXPECT_FALSE(lan_local_talk_supported(usb_105)) << "the LAN needs 1.0.6";

  GlintState s = paired_clock();
  EXPECT_TRUE(local_talk_usb_supported(s));
  EXPECT_TRUE(lan_local_talk_supported(s));
  // Over USB, a plain "http" link, an empty USB port or a variant name in other letter case each
  // fail. The LAN rule does not look at the link kind, but it does need the exact variant name and
  // a connected clock.
  s.via = "http";
  EXPECT_FALSE(local_talk_usb_supported(s));
  EXPECT_TRUE(lan_local_talk_supported(s)) << "the LAN rule ignores the link";
  s = paired_clock();
  s.usb_port.clear();
  EXPECT_FALSE(local_talk_usb_supported(s));
  s = paired_clock();
  s.fw_variant = "Parley-Clock";
  EXPECT_FALSE(local_talk_usb_supported(s));
  EXPECT_FALSE(lan_local_talk_supported(s));
  s = paired_clock();
  s.connected = false;
  EXPECT_FALSE(lan_local_talk_supported(s));
}

// The Wi-Fi address must be a bare private or link-local IPv4 address. 172.16–172.31 pass and
// 172.32 does not; the shared, loopback and public ranges are refused. A leading blank, three
// octets or IPv6 are refused too.
TEST(ClockLanTarget, PrivateAddressesOfAPairedClockOnly) {
  test::TempHome home;
  home.write(".kalvory/clock-lan-aabbcc001122.key", kPairKey);
  const std::pair<const char*, bool> addresses[] = {
      {"192.168.1.50", true}, {"10.1.2.3", true},   {"172.16.0.1", true},    {"172.31.255.1", true},
      {"169.254.10.20", true}, {"172.32.0.5", false}, {"100.64.0.1", false},  {"127.0.0.1", false},
      {"8.8.8.8", false},      {" 10.1.2.3", false},  {"10.1.2", false},      {"fe80::1", false},
  };
  for (auto [ip, expected] : addresses) {
    GlintState s = paired_clock();
    s.wifi_ip = ip;
    EXPECT_EQ(clock_lan_target(s).has_value(), expected) << ip;
  }
  // Tests' simulated clock on this machine: only with the link state's loopback allowance.
  const std::pair<const char*, bool> loopback[] = {
      {"127.0.0.1:8080", true}, {"127.0.0.1", false}, {"127.0.0.2:8080", false},
      {"127.0.0.1:", false},    {"127.0.0.1:80x", false}, {"10.1.2.3", true},
  };
  for (auto [ip, expected] : loopback) {
    GlintState s = paired_clock();
    s.wifi_ip = ip;
    EXPECT_EQ(clock_lan_target(s, true).has_value(), expected) << ip;
    EXPECT_EQ(clock_lan_target(s).has_value(), std::string_view(ip) == "10.1.2.3") << ip;
  }
  // A good target builds the base URL from the Wi-Fi address, takes the key from the file for the
  // clock's MAC, and copies the challenge and the WebSocket flag from the state.
  auto target = clock_lan_target(paired_clock());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->base_url, "http://192.168.1.50");
  EXPECT_EQ(target->key_hex, kPairKey);
  EXPECT_EQ(target->challenge_hex, "0123456789abcdef0123456789abcdef");
  EXPECT_TRUE(target->use_websocket);

  // An access-point clock, a LAN that is not ready, an empty challenge, or a clock with no key
  // file each yield no target.
  GlintState s = paired_clock();
  s.is_ap = true;
  EXPECT_FALSE(clock_lan_target(s));
  s = paired_clock();
  s.local_talk_lan_ready = false;
  EXPECT_FALSE(clock_lan_target(s));
  s = paired_clock();
  s.local_talk_lan_challenge.clear();
  EXPECT_FALSE(clock_lan_target(s));
  s = paired_clock();
  s.device_mac = "aa:bb:cc:00:11:99";
  EXPECT_FALSE(clock_lan_target(s)) << "no key file for this clock";
}

}  // namespace
}  // namespace kh
