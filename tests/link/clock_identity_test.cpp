/*
 * Tests three identity helpers through plain input and output tables: MAC address normalization, a
 * lenient firmware version gate, and a strict semantic version parser with its precedence order.
 * Each case streams its input into the failure message, so a failing expectation names the case
 * that broke.
 */
#include <gtest/gtest.h>

#include "link/clock_identity.h"

namespace kh {
namespace {

// Separators may be dashes, colons, a mix of both or absent, letters fold to lower case, a single
// hex digit gains a leading zero, and surrounding whitespace is dropped.
TEST(MacAddress, NormalForms) {
  const std::pair<const char*, const char*> cases[] = {
      {"AA-BB-CC-DD-EE-FF", "aa:bb:cc:dd:ee:ff"},
      {"aa:bb:cc:dd:ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"  aabbccddeeff \t", "aa:bb:cc:dd:ee:ff"},
      {"aa:bb-cc:dd-ee:ff", "aa:bb:cc:dd:ee:ff"},
      {"a:b:c:d:e:f", "0a:0b:0c:0d:0e:0f"},
      {"AA-BB-CC-00-11-22", "aa:bb:cc:00:11:22"},
  };
  for (auto [input, expected] : cases) EXPECT_EQ(normalize_mac_address(input), expected) << input;
  // Refused: a wrong group count, a trailing separator, a three-digit group, an odd digit count,
  // non-hex digits, an empty string and an empty group; the all-zero address is refused in each of
  // its written forms.
  for (const char* input : {"aa:bb:cc:dd:ee", "aa:bb:cc:dd:ee:ff:", "aaa:bb:cc:dd:ee:ff", "aabbccddeef",
                            "gg:bb:cc:dd:ee:ff", "", "00:00:00:00:00:00", "000000000000", "0:0:0:0:0:0", "aa::bb:cc:dd:ee"})
    EXPECT_EQ(normalize_mac_address(input), std::nullopt) << input;
}

TEST(FirmwareGate, LenientVersionReading) {
  // The gate takes an optional "v", surrounding space, a missing minor or patch, and any suffix
  // after the third number, as long as the leading numbers reach 2.4.1.
  for (const char* version : {"2.4.1", "v2.4.1", "V2.4.1", "2.4.1-beta", "2.4.1+7", "2.5", "3", " 2.4.1 ", "2.4.1rc1",
                              "2.4.1.9"})
    EXPECT_TRUE(firmware_at_least(version, 2, 4, 1)) << version;
  // Each must fall short: a lower or incomplete version, a non-numeric part, an empty or sign-led
  // string, a doubled dot, and a component too large to read, which counts as a refusal rather
  // than as a higher version.
  for (const char* version : {"2.4", "2.4.0", "2.4.x", "", "abc", "v", "-2.4.1", "2..4", "99999999999.0.0", "2.4.99999999999"})
    EXPECT_FALSE(firmware_at_least(version, 2, 4, 1)) << version;
  EXPECT_TRUE(firmware_at_least("1.0.6-rc.1", 1, 0, 6)) << "the lenient gate ignores a pre-release";
}

TEST(SemVer, StrictParseAndPrecedence) {
  for (const char* text : {"1.0.2", "0.0.0", "1.2.3-alpha.1", "1.2.3+build.5", "1.2.3-rc.1+b"})
    EXPECT_TRUE(parse_semver(text)) << text;
  // Strict parsing refuses a "v" prefix, fewer or more than three numbers, leading zeros in
  // numbers and in numeric pre-release identifiers, empty identifiers or suffixes, and surrounding
  // space.
  for (const char* text : {"v1.0.2", "1.0", "1.0.2.3", "01.0.2", "1.0.2-", "1.0.2-01", "1.0.2+", "1.0.2-a..b", " 1.0.2", "1.0.x"})
    EXPECT_FALSE(parse_semver(text)) << text;

  // Each is lower than the next, by the standard's own example chain.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.0.2-rc.1", "1.0.2",
                         "1.1.0"};
  // Each neighbouring pair is checked in both directions, so compare_semver must return a negative
  // and a positive result for the same pair, not just a nonzero one.
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(compare_semver(*parse_semver(chain[i]), *parse_semver(chain[i + 1])), 0) << chain[i];
    EXPECT_GT(compare_semver(*parse_semver(chain[i + 1]), *parse_semver(chain[i])), 0) << chain[i];
  }
  // Build metadata after "+" takes no part in precedence, so these two compare equal.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.2+a"), *parse_semver("1.0.2+b")), 0);
}

}  // namespace
}  // namespace kh
