// The Steam Web API's GetDetails answer, as the mod manager's Workshop
// provider reads it to resolve a reviewed pin: every number kept as its
// text, canonicalised, the result code, the list of published files and
// each file's members checked against the pin. A loopback fake of the API
// with a certificate of the test's root answers with the input as the
// body. No crash, every refusal one of the provider's failures, and a
// resolved download that is the pin's own Workshop item.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "modmanager/domain/errors.h"
#include "modmanager/integration/integration_test_documents.h"
#include "modmanager/providers/steam/client/provider.h"
#include "modmanager/providers/providers_test_network.h"
#include "support/steam_web_api.h"
#include "support/test_ca.h"

namespace {

using namespace qb;
using namespace qb::modmanager;
using namespace qb::modmanager::providers::steam;
namespace documents = integration::testdocs;

constexpr const char* kApp = "1623730";
constexpr const char* kItem = "17446744073709551615";

providers::Scope scope() {
  providers::Scope s;
  s.AccountID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a01";
  s.InstanceID = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a02";
  s.Source = {"0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a62", domain::NewDecimal(7).value()};
  s.EcosystemID = "palworld-workshop";
  s.AuthorizationRevision = domain::NewDecimal(4).value();
  s.ContextDigest = std::string(64, 'c');
  return s;
}

Pin pin() {
  return {.ConsumerAppID = kApp, .PublishedFileID = kItem, .ManifestID = "5550001", .HContentFile = "7770001",
          .UpdatedAt = "2026-10-01T08:00:00Z", .Size = 4096, .SHA256 = std::string(64, 'a')};
}

PinnedMapping mapping() {
  PinnedMapping m{.ConsumerAppID = kApp, .CreatorAppID = kApp, .ServerAppID = "2394010", .Packages = {}};
  m.Packages.push_back({.Identity = {.PackageRef = "0190b6a2-3c4d-7e8f-9a0b-1c2d3e4f5a81", .SourceID = scope().Source.ID,
                                     .EcosystemID = scope().EcosystemID, .PackageID = kItem, .RuntimeIdentity = std::nullopt},
                        .Pins = {pin()}});
  return m;
}

struct fixture {
  test::TestCA ca;
  test::SteamWebAPI steam{ca, {}, {.record_requests = false, .keep_alive_requests = 1000000, .no_delay = true}};
  std::unique_ptr<Provider> provider;

  fixture() {
    auto source = integration::Validate("source", documents::kPinnedWorkshopSource);
    if (!source) std::abort();
    providers::HTTPPolicy policy{.Scope = scope(), .Hosts = {test::kSteamWebAPIHost}};
    providers::HTTPOptions options{.Network = providers::testutil::LoopbackNetwork(steam.Hosts()),
                                   .RootCAs = ca.cert_pem(), .Clock = &SystemClockInstance()};
    auto p = ConnectPinned(
        *source, kApp,
        [](const Context&, const providers::Scope&, const domain::PackageIdentity&, const Pin&) -> Result<Eligibility> {
          return Eligibility{.Compatibility = json::RawJSON{R"({"installability":"INSTALLABLE","runtime":"VERIFIED",)"
                                                            R"("client_requirement":"NONE","issues":[]})"},
                             .AcquisitionAllowed = true};
        },
        scope(), mapping(), policy, options);
    if (!p) {
      std::fprintf(stderr, "connect: %s\n", p.error().Message().c_str());
      std::abort();
    }
    provider = std::move(*p);
  }
};

fixture& shared() {
  static fixture* f = new fixture();  // lives as long as the process
  return *f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fixture& f = shared();
  f.steam.SetRaw(200, "application/json; charset=utf-8", std::string(reinterpret_cast<const char*>(data), size));
  providers::Download d;
  Error err = f.provider->ResolveDownload(Background(), scope(), mapping().Packages[0].Identity, pin().VersionID(), d);
  // QB_FUZZ_TRACE set: each outcome on standard error, to see which seeds
  // go how far.
  if (std::getenv("QB_FUZZ_TRACE") != nullptr) std::fprintf(stderr, "resolve: %s\n", err ? err.Message().c_str() : "ok");
  if (err) {
    if (providers::FailureOf(err) == nullptr && !domain::HasCode(err, domain::CodeSourceUnavailable)) {
      std::fprintf(stderr, "a refusal of another kind: %s\n", err.Message().c_str());
      std::abort();
    }
    return 0;
  }
  if (!d.Workshop || d.Workshop->PublishedFileID != kItem || d.Workshop->ConsumerAppID != kApp || !d.URL.empty()) {
    std::fprintf(stderr, "a download that is not the pin's Workshop item\n");
    std::abort();
  }
  return 0;
}
