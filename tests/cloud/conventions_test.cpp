// The base-URL form and the error text of the vendor cloud's failed replies.
#include <gtest/gtest.h>

#include "cloud/conventions.h"
#include "core/settings.h"

namespace kh {
namespace {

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
  // Text comes from the first non-blank string among the message fields, trimmed: 404 falls back
  // to the code, 422 skips a boolean message for detail, and 418 prints a numeric code. With
  // nothing usable, the trimmed body stands in whole (409, 502, 503), and an empty body leaves
  // just "HTTP 504".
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
