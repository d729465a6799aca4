#include "gamehost/deploy/download/allowlist.h"

#include <cstdint>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/dialer/errors.h"
#include "base/http/curl_library.h"
#include "base/http/http.h"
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

// Where the node's HTTP client connects for url ("host:port", the host as
// its resolver is asked for it), or "" when it dials nothing: the resolver
// and the port it connects to are recorded, the connection sent to a port
// of loopback nothing listens on.
std::string clientDials(const std::string& url) {
  std::string host;
  std::uint16_t port = 0;
  http::Options o;
  o.use_environment_proxy = false;
  o.connect_timeout = std::chrono::seconds(5);
  o.resolve = [&](const Context&, const std::string& h) -> Result<std::string> {
    host = h;
    return std::string("127.0.0.1");
  };
  o.connect_port = [&](const std::string&, std::uint16_t p) -> std::uint16_t {
    port = p;
    return 1;
  };
  auto client = http::Client::New(std::move(o));
  EXPECT_TRUE(client) << client.error().Message();
  if (!client) return "";
  (void)client->Do(Background(), {.url = url});
  return host.empty() ? "" : host + ":" + std::to_string(port);
}

// libcurl's own reading of url as a transfer's (the flags its CURLOPT_URL
// reads with): "host:port" it connects to, "" when it does not read.
std::string libcurlDials(const std::string& url) {
  const http::CurlLibrary& curl = **http::LoadCurl();
  std::unique_ptr<CURLU, http::URLFree> u(curl.url());
  char* host = nullptr;
  char* port = nullptr;
  std::string out;
  if (curl.url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_GUESS_SCHEME | CURLU_NON_SUPPORT_SCHEME) == CURLUE_OK &&
      curl.url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK &&
      curl.url_get(u.get(), CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
    out = std::string(host) + ":" + port;
  }
  curl.free(host);
  curl.free(port);
  return out;
}

// URLs the list and libcurl might read apart. Each is judged at the origin
// libcurl connects to: allowed only where that origin (and its path) is a
// prefix's, and then dialled there by the node's client; a URL written
// otherwise than libcurl reads it is refused, and the client dials nothing
// for it.
TEST(HTTPAllowlistTest, JudgesTheOriginLibcurlConnectsTo) {
  ASSERT_TRUE(http::LoadCurl());
  auto list = HTTPAllowlist::New({"https://a.example/", "https://a.example:8443/ok/", "https://[fe80::1]/"});
  ASSERT_TRUE(list) << list.error().Message();
  struct Case {
    const char* url;
    const char* libcurl;  // the origin libcurl reads from the text
    bool allowed;
  } cases[] = {
      // One slash after the scheme: libcurl still takes the host and port
      // after it; a reader finding the later "://" judges another.
      {"https:/a.example:8443/x://b.example:443/", "a.example:8443", false},
      {"https:/a.example/", "a.example:443", false},
      {"https:/b.example/x://a.example/", "b.example:443", false},
      {"https:///a.example/", "a.example:443", false},
      // A later "://" is path.
      {"https://a.example/x://b.example:8443/", "a.example:443", true},
      {"https://b.example/x://a.example/", "b.example:443", false},
      {"https://a.example:8443/ok/y://b.example/", "a.example:8443", true},
      {"https://a.example:8443/x", "a.example:8443", false},
      // User information: libcurl's host is after it.
      {"https://a.example@b.example/", "b.example:443", false},
      {"https://a.example:443@b.example/", "b.example:443", false},
      {"https://b.example\\@a.example/", "a.example:443", false},
      {"https://a.example#@b.example/", "a.example:443", true},
      {"https://a.example?@b.example/", "a.example:443", true},
      // An IPv6 literal with a zone names a link of this host.
      {"https://[fe80::1]/", "[fe80::1]:443", true},
      {"https://[fe80::1%25eth0]/", "[fe80::1]:443", false},
      {"https://[fe80::1%eth0]/", "[fe80::1]:443", false},
      // Escaped dots: libcurl dials the host unescaped.
      {"https://a%2eexample/", "a.example:443", false},
      {"https://a%2Eexample:8443/ok/", "a.example:8443", false},
      {"https://a.example%2e/", "a.example.:443", false},
      {"https://b%2eexample/", "b.example:443", false},
      // A port written with a leading zero is not the port written.
      {"https://a.example:0443/", "a.example:443", false},
      {"https://a.example:08443/ok/", "a.example:8443", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(libcurlDials(c.url), c.libcurl);
    EXPECT_EQ(list->Allows(c.url), c.allowed);
    // The client dials libcurl's origin (its host unbracketed) or nothing,
    // and an allowed URL it dials.
    std::string origin = c.libcurl;
    if (origin.front() == '[') origin = origin.substr(1, origin.find(']') - 1) + origin.substr(origin.find(']') + 1);
    const std::string dialled = clientDials(c.url);
    if (c.allowed || !dialled.empty()) EXPECT_EQ(dialled, origin);
  }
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
