/*
 * Checks how a signed source document becomes a fetch policy, and what the validator behind that
 * policy refuses. One test feeds single origins to materialOriginHost, the next runs the sample
 * source document through Validate and MaterialHTTPPolicy and then spoils one of its limits, and
 * the last hands hand-built policies to validateHTTPPolicy. The tests share the scope and a text
 * helper, and no state passes between them.
 */
#include "modmanager/providers/releases/material_policy.h"

#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/providers/providers_test_scope.h"
#include "modmanager/integration/integration_test_documents.h"

namespace qb::modmanager::releases {
namespace {

providers::Scope scope() { return providers::testutil::TestScope(); }

// Swaps the first occurrence alone. A missing needle fails the test, since the unchanged document
// would otherwise be tested as if it were spoiled; the guard then keeps replace from throwing on
// npos.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Each refused row departs from the accepted form in one part. A written port is refused even when
// it is 443, which httpsURL in the provider accepts.
TEST(MaterialPolicy, OriginsAreBareHTTPSHosts) {
  struct tc {
    const char* origin;
    const char* host;  // null: refused
  };
  for (const tc& c : {tc{"https://mods.example.org", "mods.example.org"}, tc{"https://mods.example.org/", "mods.example.org"},
                      tc{"HTTPS://mods.example.org", "mods.example.org"}, tc{"https://mods.example.org:443", nullptr},
                      tc{"http://mods.example.org", nullptr}, tc{"https://user@mods.example.org", nullptr},
                      tc{"https://mods.example.org/x", nullptr}, tc{"https://mods.example.org?q=1", nullptr},
                      tc{"https://mods.example.org#f", nullptr}, tc{"https://", nullptr}, tc{"mods.example.org", nullptr}}) {
    auto host = materialOriginHost(c.origin);
    EXPECT_EQ(host.has_value(), c.host != nullptr) << c.origin;
    // Both sides are tested because a refused origin has no value to read and a null host cannot
    // be compared as a string.
    if (host && c.host) EXPECT_EQ(*host, c.host) << c.origin;
  }
}

TEST(MaterialPolicy, TheSourceDocumentGivesHostsLimitsAndThirtySeconds) {
  auto doc = integration::Validate("source", integration::testdocs::kSource);
  ASSERT_TRUE(doc) << doc.error().Message();
  auto policy = MaterialHTTPPolicy(*doc, scope());
  ASSERT_TRUE(policy) << policy.error().Message();
  EXPECT_EQ(policy->HTTP.Hosts, std::vector<std::string>{"thunderstore.io"});
  EXPECT_EQ(policy->HTTP.Timeout, std::chrono::seconds(30));
  // Zero means no bound was chosen yet. This has to be read before validateHTTPPolicy below, which
  // fills in defaults on the policy it is given.
  EXPECT_EQ(policy->HTTP.MaxResponseBytes, 0);
  EXPECT_TRUE(policy->HTTP.CredentialHost.empty());
  EXPECT_EQ(policy->HTTP.Scope, scope());
  // 100 * 1024 * 1024 bytes to download and 500 * 1024 * 1024 once expanded.
  EXPECT_EQ(policy->MaxDownloadBytes, 104857600u);
  EXPECT_EQ(policy->MaxExpandedBytes, 524288000u);
  EXPECT_EQ(policy->MaxFiles, 10000u);
  EXPECT_FALSE(providers::validateHTTPPolicy(policy->HTTP));

  // The first limit is a string but zero, the second a JSON number where a decimal string is
  // required.
  for (const char* limit : {R"("max_files": "0")", R"("max_files": 10000)"}) {
    auto bad = integration::Validate("source", replaced(integration::testdocs::kSource, R"("max_files": "10000")", limit));
    if (!bad) continue;  // the schema refuses it already
    EXPECT_TRUE(domain::HasCode(MaterialHTTPPolicy(*bad, scope()).error(), domain::CodeSourceUnavailable)) << limit;
  }
}

TEST(HTTPPolicy, HostsScopeAndBoundsAreCheckedAndDefaultsFilledIn) {
  providers::HTTPPolicy p{.Scope = scope(), .Hosts = {"mods.example.org"}};
  ASSERT_FALSE(providers::validateHTTPPolicy(p));
  EXPECT_EQ(p.Timeout, std::chrono::seconds(30));
  EXPECT_EQ(p.MaxResponseBytes, 2 * 1024 * 1024);
  // Local names, an upper-case letter, a single label, a hyphen at either end of a label and an
  // empty label.
  for (const char* host : {"localhost", "mods.local", "a.localhost", "Mods.example.org", "example", "-a.example.org",
                           "a-.example.org", "a..b"}) {
    providers::HTTPPolicy bad{.Scope = scope(), .Hosts = {host}};
    EXPECT_TRUE(Is(providers::validateHTTPPolicy(bad), domain::ErrInvalidValue)) << host;
  }
  providers::HTTPPolicy twice{.Scope = scope(), .Hosts = {"a.example.org", "a.example.org"}};
  EXPECT_TRUE(providers::validateHTTPPolicy(twice));
  providers::HTTPPolicy credential{.Scope = scope(), .Hosts = {"a.example.org"}, .CredentialHost = "b.example.org"};
  EXPECT_TRUE(providers::validateHTTPPolicy(credential));
  providers::HTTPPolicy slow{.Scope = scope(), .Hosts = {"a.example.org"}, .Timeout = std::chrono::seconds(121)};
  EXPECT_TRUE(providers::validateHTTPPolicy(slow));
  // One byte over 32 MiB, 33554433.
  providers::HTTPPolicy large{.Scope = scope(), .Hosts = {"a.example.org"}, .MaxResponseBytes = 32 * 1024 * 1024 + 1};
  EXPECT_TRUE(providers::validateHTTPPolicy(large));
  providers::HTTPPolicy noScope{.Hosts = {"a.example.org"}};
  EXPECT_TRUE(providers::validateHTTPPolicy(noScope));
}

}  // namespace
}  // namespace qb::modmanager::releases
