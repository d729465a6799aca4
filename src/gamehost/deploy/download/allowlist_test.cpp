#include "gamehost/deploy/download/allowlist.h"

#include <gtest/gtest.h>

#include "base/dialer/errors.h"
#include "gamehost/deploy/download/errors.h"

namespace qb::gamehost::download {
namespace {

TEST(HTTPAllowlistTest, RefusesPrefixesThatAreNotPlainHTTPS) {
  for (const std::string bad : {"http://cdn.example.com/dl", "https://user@cdn.example.com/dl",
                                "https://user:pw@cdn.example.com/dl", "https:///dl", "not a url"}) {
    SCOPED_TRACE(bad);
    auto list = HTTPAllowlist::New({"https://ok.example.com/", bad});
    ASSERT_FALSE(list);
    EXPECT_TRUE(Is(list.error(), dialer::ErrHTTPNotAllowed));
    EXPECT_EQ(list.error().Message(), dialer::ErrHTTPNotAllowed.Message() + ": " + bad);
  }
  auto empty = HTTPAllowlist::New({});
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->Allows("https://cdn.example.com/dl"));
}

TEST(HTTPAllowlistTest, MatchesHostPortAndPathBoundary) {
  auto list = HTTPAllowlist::New({"https://cdn.example.com/dl", "https://mirror.example.com:8443/files/"});
  ASSERT_TRUE(list) << list.error().Message();
  EXPECT_EQ(list->prefixes().front(), "https://cdn.example.com/dl");
  struct Case {
    const char* url;
    bool allowed;
  } cases[] = {
      {"https://cdn.example.com/dl", true},
      {"https://cdn.example.com/dl/x.zip", true},
      {"https://CDN.Example.COM/dl/x", true},
      {"HTTPS://cdn.example.com/dl/x", true},
      {"https://cdn.example.com:443/dl/x", true},
      {"https://cdn.example.com/dl/x?sig=1#frag", true},
      {"https://cdn.example.com/dlx", false},
      {"https://cdn.example.com/DL/x", false},
      {"https://cdn.example.com:8443/dl/x", false},
      {"https://cdn.example.com:0443/dl/x", false},
      {"http://cdn.example.com/dl/x", false},
      {"https://user@cdn.example.com/dl/x", false},
      {"https://user:pw@cdn.example.com/dl/x", false},
      {"https://other.example.com/dl/x", false},
      {"https://mirror.example.com:8443/files/a.zip", true},
      {"https://mirror.example.com:8443/files", false},
      {"https://mirror.example.com/files/a.zip", false},
      // The client sends the path with dot segments removed: that is what is judged.
      {"https://cdn.example.com/dl/../etc/passwd", false},
  };
  for (const auto& c : cases) EXPECT_EQ(list->Allows(c.url), c.allowed) << c.url;
}

TEST(OriginKeyTest, CaseAndDefaultPortDoNotMatter) {
  EXPECT_EQ(OriginKeyOf("HTTPS://CDN.Example.com:443/a"), OriginKeyOf("https://cdn.example.com/b"));
  EXPECT_EQ(OriginKeyOf("https://cdn.example.com/b"), "https://cdn.example.com:443");
  EXPECT_EQ(OriginKeyOf("https://[2001:DB8::1]:8443/"), "https://2001:db8::1:8443");
  EXPECT_NE(OriginKeyOf("https://cdn.example.com:8443/"), OriginKeyOf("https://cdn.example.com/"));
}

TEST(DownloadErrorsTest, DerivedValuesMatchTheirBase) {
  EXPECT_TRUE(Is(ErrHTTPRetryExhausted, dialer::ErrHTTPResponseInvalid));
  EXPECT_TRUE(Is(ErrHTTPRateExhausted, dialer::ErrHTTPResponseInvalid));
  EXPECT_EQ(ErrHTTPRetryExhausted.Message(), "http response is not a usable artifact body: retry budget exhausted");
  EXPECT_EQ(ErrHTTPRateExhausted.Message(), "http response is not a usable artifact body: origin backoff exhausted");
  Error endpoint =
      dialer::EndpointError({.phase = "dns", .kind = "no_public_address", .timeout = false, .os_error_code = 0});
  EXPECT_TRUE(Is(endpoint, dialer::ErrHTTPUnreachable));
  EXPECT_EQ(endpoint.Message(), "http endpoint is unreachable");
  Error retry = Retry(dialer::ErrHTTPResponseInvalid, std::chrono::seconds(3), true);
  EXPECT_EQ(retry.Message(), dialer::ErrHTTPResponseInvalid.Message());
  EXPECT_TRUE(Is(retry, dialer::ErrHTTPResponseInvalid));
  ASSERT_NE(AsRetry(retry), nullptr);
  EXPECT_TRUE(AsRetry(retry)->rate_limited);
  EXPECT_EQ(AsRetry(dialer::ErrHTTPResponseInvalid), nullptr);
  Error fs = dialer::FilesystemError("write_http_manifest", Error::New("disk full"));
  EXPECT_EQ(fs.Message(), "deployment filesystem operation failed: write_http_manifest");
}

}  // namespace
}  // namespace qb::gamehost::download
