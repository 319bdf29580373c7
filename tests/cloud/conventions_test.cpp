#include "cloud/conventions.h"

#include <gtest/gtest.h>

#include "core/settings.h"

#include <nlohmann/json.hpp>
#include <set>

namespace kh {
namespace {

using Json = nlohmann::json;

TEST(CloudBaseUrl, NormalisedOneWay) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "https://api.kalvory.com"},
      {"   ", "https://api.kalvory.com"},
      {"///", "https://api.kalvory.com"},
      {" 10.0.0.2:8080/ ", "https://10.0.0.2:8080"},
      {"http://10.0.0.2:8080/", "http://10.0.0.2:8080"},
      {"https://cloud.example//", "https://cloud.example"},
      {"HTTPS://cloud.example", "https://HTTPS://cloud.example"},  // the scheme test keeps case
      {"cloud.example/ /", "https://cloud.example/ "},            // uncovered blanks stay
  };
  for (const auto& [setting, expected] : cases) EXPECT_EQ(normalize_cloud_base_url(setting), expected) << setting;
}

TEST(CloudErrorText, CodeAndMessageRules) {
  const std::tuple<int, std::string, std::string> cases[] = {
      {400, R"({"error":"bad_code","message":"Code expired"})", "HTTP 400 [bad_code]: Code expired"},
      {400, R"({"code":"expired","message":"Code expired"})", "HTTP 400: Code expired"},
      {400, R"({"code":"Expired","message":"Code expired"})", "HTTP 400 [Expired]: Code expired"},
      {400, R"({"code":"same","message":"same"})", "HTTP 400: same"},
      {400, R"({"error":"nope"})", "HTTP 400: nope"},
      {400, R"({"code":42})", "HTTP 400: 42"},
      {400, R"({"message":"","detail":"x"})", R"(HTTP 400: {"message":"","detail":"x"})"},
      {400, R"({"code":"","error_code":"E1","message":" padded "})", "HTTP 400: padded"},
      {409, R"({"code":"DEVICE_ALREADY_BOUND","message":"Device already bound"})",
       "HTTP 409 [DEVICE_ALREADY_BOUND]: Device already bound"},
      {502, "   ", "HTTP 502"},
      {502, "Bad Gateway", "HTTP 502: Bad Gateway"},
      {502, "null", "HTTP 502: null"},
      {500, R"(["a"])", R"(HTTP 500: ["a"])"},
      {500, "\xff oops", "HTTP 500: \xEF\xBF\xBD oops"},
  };
  for (const auto& [status, body, expected] : cases)
    EXPECT_EQ(cloud_error_text(static_cast<std::uint16_t>(status), body), expected) << body;
}

TEST(CloudReaders, TextReaderGivesNumbersAsText) {
  Json value = Json::parse(
      R"({"i":7,"n":-7,"f":2.5,"whole":3.0,"big":1e21,"tiny":1e-7,"t":" a ","b":true,"z":null,"a":[],"o":{}})");
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"i", "7"},       {"n", "-7"},        {"f", "2.5"},        {"whole", "3.0"},       {"big", "1e21"},
      {"tiny", "1e-7"}, {"t", " a "},       {"b", std::nullopt}, {"z", std::nullopt},   {"a", std::nullopt},
      {"o", std::nullopt}, {"missing", std::nullopt},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(json_string_field(value, key), expected) << key;
  EXPECT_EQ(json_string_field(Json::array({1}), "0"), std::nullopt);
}

TEST(CloudReaders, IntegerReaderRoundsWrapsAndSaturates) {
  Json value = Json::parse(
      R"({"up":12.5,"down":-12.5,"huge":1e300,"tiny":-1e300,"max":18446744073709551615,"neg":-5,"text":"42","b":false})");
  const std::pair<std::string, std::optional<std::int64_t>> cases[] = {
      {"up", 13},
      {"down", -13},
      {"huge", std::numeric_limits<std::int64_t>::max()},
      {"tiny", std::numeric_limits<std::int64_t>::min()},
      {"max", -1},
      {"neg", -5},
      {"text", std::nullopt},
      {"b", std::nullopt},
      {"missing", std::nullopt},
  };
  for (const auto& [key, expected] : cases) EXPECT_EQ(json_i64_field(value, key), expected) << key;
}

TEST(CloudText, CollapseAndCutByCharacters) {
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"a  b\n\tc", 3, "a b..."},
      {"a  b\n\tc", 5, "a b c"},
      {"abc", 0, "..."},
      {"", 4, ""},
      {" \t\n", 4, ""},
      {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96\xE7\x95\x8C", 2, "\xE4\xBD\xA0\xE5\xA5\xBD..."},  // characters, not bytes
      {"a\xE3\x80\x80" "b", 5, "a b"},  // the ideographic space is white space too
  };
  for (const auto& [text, n, expected] : cases) EXPECT_EQ(collapse_whitespace_truncate(text, n), expected) << text;
}

TEST(CloudIds, RandomAndFallbackForms) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    for (const std::string& id : {random_hex_id(), fallback_hex_id()}) {
      ASSERT_EQ(id.size(), 32u);
      EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
      EXPECT_TRUE(seen.insert(id).second) << "ids repeat: " << id;
    }
  }
  // The counter part differs even when the time part does not.
  std::string a = fallback_hex_id(), b = fallback_hex_id();
  EXPECT_NE(a.substr(24), b.substr(24));
}


TEST(CloudConventions, BaseUrl) {
  struct Case {
    const char* in;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{{"", kDefaultCloudBaseUrl},
                                         {" \t/// ", kDefaultCloudBaseUrl},
                                         {"https://x.test///", "https://x.test"},
                                         {"http://127.0.0.1:9000/", "http://127.0.0.1:9000"},
                                         {"x.test/api/", "https://x.test/api"},
                                         {"HTTP://x.test", "https://HTTP://x.test"},
                                         {"\u3000https://x.test/ /", "https://x.test/ "}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalize_cloud_base_url(c.in), c.out);
  }
}

TEST(CloudConventions, ErrorText) {
  struct Case {
    std::uint16_t status;
    const char* body;
    const char* out;
  };
  for (const auto& c : std::vector<Case>{
           {401, R"({"code":"unauthorized","message":"Token expired"})", "HTTP 401 [unauthorized]: Token expired"},
           {400, R"({"code":"bad","message":"bad request"})", "HTTP 400: bad request"},
           {500, R"({"error":"boom"})", "HTTP 500: boom"},
           {402, R"({"error_code":4021,"detail":" no credits "})", "HTTP 402 [4021]: no credits"},
           {404, R"({"code":"missing","message":"  "})", "HTTP 404: missing"},
           {409, R"({"code":"","message":"","error":"x"})", R"(HTTP 409: {"code":"","message":"","error":"x"})"},
           {418, R"({"code":2.5})", "HTTP 418: 2.5"},
           {502, R"(["a"])", R"(HTTP 502: ["a"])"},
           {503, "  Service down \n", "HTTP 503: Service down"},
           {504, "", "HTTP 504"},
           {422, R"({"message":true,"detail":"used"})", "HTTP 422: used"},
       }) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(cloud_error_text(c.status, c.body), c.out);
  }
}

}  // namespace
}  // namespace kh
