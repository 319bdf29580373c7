/*
 * Checks which clock hosts are usable and how the base URLs for a language push are built from
 * known URLs plus a host.
 */
#include <gtest/gtest.h>

#include "device_ops/clock_address.h"

namespace kh {
namespace {

TEST(ClockAddress, UsableHostsAndTheLanguagePushList) {
  EXPECT_TRUE(is_clock_host(" 192.168.1.40 ", false));
  EXPECT_FALSE(is_clock_host("192.168.1.40", true));
  for (const char* h : {"", "  ", "192.168.4.1", "0.0.0.0"}) EXPECT_FALSE(is_clock_host(h, false)) << h;

  using V = std::vector<std::string>;
  EXPECT_EQ(language_push_base_urls({"http://clock.local"}, " 10.0.0.5 ", false),
            (V{"http://clock.local", "http://10.0.0.5"}));
  // A host already present as a URL is not added twice.
  EXPECT_EQ(language_push_base_urls({"http://10.0.0.5"}, "10.0.0.5", false), (V{"http://10.0.0.5"}));
  EXPECT_EQ(language_push_base_urls({}, "192.168.4.1", false), V{});
  EXPECT_EQ(language_push_base_urls({}, "10.0.0.5", true), V{});
}

}  // namespace
}  // namespace kh
