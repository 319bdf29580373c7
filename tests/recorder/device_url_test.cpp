#include <gtest/gtest.h>

#include "state/app_state.h"
#include "recorder/device_url.h"

namespace kh {
namespace {

struct Case {
  const char* typed;
  const char* expected;  // the base URL, or the start of the error text
  bool ok;
};

TEST(DeviceUrl, NormalisesTypedAddressesLikeTheUrlStandard) {
  const Case cases[] = {
      {"192.168.1.20", "http://192.168.1.20", true},
      {"192.168.1.20:8080/abc", "http://192.168.1.20:8080", true},
      {"localhost:3000", "http://localhost:3000", true},
      {"desk-2:80", "http://desk-2", true},
      {"HTTP://10.0.0.5:80/", "http://10.0.0.5", true},
      {"https://10.0.0.5:443", "https://10.0.0.5", true},
      {"http://10.0.0.5:443", "http://10.0.0.5:443", true},
      {"[::1]:8080", "http://[::1]:8080", true},
      {"  Desk.Local  ", "http://desk.local", true},
      // IPv4 number forms, IPv6 compression, international names.
      {"10.1", "http://10.0.0.1", true},
      {"0x0A.0.0.1", "http://10.0.0.1", true},
      {"http://0300.0250.1.1", "http://192.168.1.1", true},
      {"http://3232235777", "http://192.168.1.1", true},
      {"http://[2001:db8:0:0:0:0:0:1]", "http://[2001:db8::1]", true},
      {"http://[0:0:0:0:0:ffff:192.168.1.2]:81", "http://[::ffff:c0a8:102]:81", true},
      {"http://bücher.example", "http://xn--bcher-kva.example", true},
      {"http://%41bc.example", "http://abc.example", true},
      {"http://\\10.0.0.5\\x", "http://10.0.0.5", true},
      {"ws://10.0.0.5", "不支持的设备协议: ws（仅允许 http / https）", false},
      {"://10.0.0.5", "不支持的设备协议: （仅允许 http / https）", false},
      {"ftp:10.0.0.5", "不支持的设备地址格式: ftp:10.0.0.5", false},
      {"LOCALHOST:3000", "不支持的设备地址格式: LOCALHOST:3000", false},
      {"::1", "不支持的设备地址格式: ::1", false},
      {"http://10.0.0.5/?", "设备地址不能包含查询参数或锚点", false},
      {"http://10.0.0.5#", "设备地址不能包含查询参数或锚点", false},
      {"http://admin@10.0.0.5", "设备地址不允许包含账号密码凭证", false},
      {"http://:secret@10.0.0.5", "设备地址不允许包含账号密码凭证", false},
      {"   ", "设备地址不能为空", false},
      {"http://256.1.1.1", "无效的设备 HTTP 地址 (http://256.1.1.1): ", false},
      {"10.0.0.5:99999", "无效的设备 HTTP 地址 (10.0.0.5:99999): ", false},
      {"http://[1::2::3]", "无效的设备 HTTP 地址 (http://[1::2::3]): ", false},
      {"http://a b.example", "无效的设备 HTTP 地址 (http://a b.example): ", false},
      {"http://", "无效的设备 HTTP 地址 (http://): ", false},
  };
  for (const auto& c : cases) {
    auto result = normalize_device_url(c.typed);
    if (c.ok) {
      ASSERT_TRUE(result) << c.typed << ": " << result.error();
      EXPECT_EQ(*result, c.expected) << c.typed;
    } else {
      ASSERT_FALSE(result) << c.typed << " gave " << *result;
      EXPECT_EQ(result.error().rfind(c.expected, 0), 0u) << c.typed << ": " << result.error();
    }
  }
}

// Host rows of the URL Standard's shared test cases (urltestdata and toascii), written out here:
// the host the parser must give, or nullptr where it must fail.
TEST(DeviceUrl, HostsAreParsedAsTheUrlStandardDoes) {
  const std::pair<std::string, const char*> rows[] = {
      // Domain to ASCII is UTS #46, non-transitional.
      {"http://\u2603.net/", "xn--n3h.net"},
      {"https://fa\u00DF.ExAmPlE/", "xn--fa-hia.example"},
      {"http://\u4F60\u597D\u4F60\u597D", "xn--6qqa088eba"},
      {"http://www.foo\u3002bar.com", "www.foo.bar.com"},
      {"http://\uFF27\uFF4F.com", "go.com"},
      {"http://a\u00ADb.example", "ab.example"},
      {"http://a%C2%ADb.example", "ab.example"},
      {"http://\u00AD/", nullptr},
      {"http://%C2%AD/", nullptr},
      // No hyphen rules and no length limits.
      {"http://-x.example", "-x.example"},
      {"http://x-.\u00DF", "x-.xn--zca"},
      {"http://ab--c.example", "ab--c.example"},
      {"http://x..\u00DF", "x..xn--zca"},
      {"http://x01234567890123456789012345678901234567890123456789012345678901x",
       "x01234567890123456789012345678901234567890123456789012345678901x"},
      // Punycode labels are checked whatever their case.
      {"http://xn--zca.xn--zca", "xn--zca.xn--zca"},
      {"http://XN--ZCA.example", "xn--zca.example"},
      {"http://xn--zz.example", nullptr},
      {"http://Xn--zz.example", nullptr},
      {"http://xn--a.example", nullptr},
      {"http://xn--a.\u00DF", nullptr},
      {"http://xn--ls8h=", nullptr},
      {"http://xn--te\u0161la", nullptr},
      // Bidi and joiner rules.
      {"http://a\u05D0.example", nullptr},
      {"http://a\u200Cb.example", nullptr},
      // Forbidden code points, also where percent-decoding or mapping makes them.
      {"http://\u00E9%00evil.example", nullptr},
      {"http://hello%00", nullptr},
      {"http://GOO\u00A0\u3000goo.com", nullptr},
      {"http://\uFF05\uFF14\uFF11.com", nullptr},
      {"http://%ef%bc%85%ef%bc%94%ef%bc%91.com", nullptr},
      {"http://%25", nullptr},
      {"http://a<b", nullptr},
      {"http://%ff.example", nullptr},
      // IPv4 after the domain steps.
      {"http://%30%78%63%30%2e%30%32%35%30.01", "192.168.0.1"},
      {"http://%30%78%63%30%2e%30%32%35%30.01%2e", "192.168.0.1"},
      {"http://\uFF10\uFF58\uFF43\uFF10.\uFF10\uFF12\uFF15\uFF10.\uFF10\uFF11", "192.168.0.1"},
      {"http://192.168.0.257", nullptr},
      {"http://foo.09", nullptr},
      {"http://1.2.3.4.5", nullptr},
  };
  for (const auto& [input, host] : rows) {
    auto url = parse_web_url(input);
    if (host) {
      ASSERT_TRUE(url) << input << ": " << url.error();
      EXPECT_EQ(url->host, host) << input;
    } else {
      EXPECT_FALSE(url) << input << " gave " << url->host;
    }
  }
}

TEST(DeviceUrl, ResolvesTypedThenEndpointThenWifiThenSetting) {
  AppState state;
  DesktopSettings settings = default_desktop_settings();
  settings.clock_url = "http://10.0.0.9/api";
  state.settings.set(settings);
  GlintState glint;
  state.glint_state.set(glint);

  // Nothing known about the clock: the setting, without its path.
  EXPECT_EQ(*resolve_device_url(std::nullopt, state), "http://10.0.0.9");
  EXPECT_EQ(*resolve_device_url(std::string("   "), state), "http://10.0.0.9");

  glint.connected = true;
  glint.via = "usb+http";
  glint.endpoint = "/dev/ttyACM0 \xC2\xB7 http://192.168.1.20";
  glint.wifi_ip = "192.168.1.30";
  state.glint_state.set(glint);
  EXPECT_EQ(*resolve_device_url(std::nullopt, state), "http://192.168.1.20");

  // A typed address that fails never falls back.
  auto typed = resolve_device_url(std::string("http://10.0.0.5/?"), state);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error(), "设备地址不能包含查询参数或锚点");

  // Over USB only, or with an upper-case scheme in the endpoint, the Wi-Fi address is next.
  glint.via = "usb";
  state.glint_state.set(glint);
  EXPECT_EQ(*resolve_device_url(std::nullopt, state), "http://192.168.1.30");
  glint.via = "http";
  glint.endpoint = "HTTP://192.168.1.20";
  state.glint_state.set(glint);
  EXPECT_EQ(*resolve_device_url(std::nullopt, state), "http://192.168.1.30");

  // An unusable Wi-Fi address is skipped; a failing setting is the answer.
  glint.wifi_ip = "0.0.0.0";
  state.glint_state.set(glint);
  settings.clock_url = "ftp:x";
  state.settings.set(settings);
  auto last = resolve_device_url(std::nullopt, state);
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error(), "不支持的设备地址格式: ftp:x");
}

}  // namespace
}  // namespace kh
