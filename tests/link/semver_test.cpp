/*
 * Checks that parse_semver accepts only strict MAJOR.MINOR.PATCH text with optional pre-release
 * and build parts, and that compare_semver orders parsed versions by precedence.
 */
#include <gtest/gtest.h>

#include "link/semver.h"

namespace kh {
namespace {

TEST(SemVer, StrictParseAndPrecedence) {
  for (const char* text : {"1.0.2", "0.0.0", "1.2.3-alpha.1", "1.2.3+build.5", "1.2.3-rc.1+b"})
    EXPECT_TRUE(parse_semver(text)) << text;
  // These are rejected: a leading v, two or four parts, leading zeros in a number or in a numeric
  // pre-release identifier, an empty pre-release, build or identifier, surrounding blanks, and
  // non-digits.
  for (const char* text : {"v1.0.2", "1.0", "1.0.2.3", "01.0.2", "1.0.2-", "1.0.2-01", "1.0.2+", "1.0.2-a..b", " 1.0.2", "1.0.x"})
    EXPECT_FALSE(parse_semver(text)) << text;

  // Each is lower than the next, by the standard's own example chain.
  const char* chain[] = {"1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta", "1.0.0-beta",  "1.0.0-beta.2",
                         "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",            "1.0.2-rc.1", "1.0.2",
                         "1.1.0"};
  for (std::size_t i = 0; i + 1 < std::size(chain); ++i) {
    EXPECT_LT(compare_semver(*parse_semver(chain[i]), *parse_semver(chain[i + 1])), 0) << chain[i];
    EXPECT_GT(compare_semver(*parse_semver(chain[i + 1]), *parse_semver(chain[i])), 0) << chain[i];
  }
  // Build metadata takes no part in precedence, so these two compare equal.
  EXPECT_EQ(compare_semver(*parse_semver("1.0.2+a"), *parse_semver("1.0.2+b")), 0);
}

}  // namespace
}  // namespace kh
