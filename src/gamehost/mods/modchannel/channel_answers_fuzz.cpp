// The mod sources' metadata answers through the mod channel's decoders:
// the Steam Web API's published-file details, and CurseForge's paged file
// lists, from which one file is chosen. A loopback HTTPS server with a
// certificate of the test's root for the real host names stands in for
// both; the first byte picks the channel, and the rest is the answer's
// JSON (for CurseForge, pages one after another, split at each NUL; the
// last answers every later page). No crash, every refusal the channel's
// own, and a chosen file within the source's bounds.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "base/sync/mutex.h"
#include "gamehost/mods/modchannel/channel_client.h"
#include "gamehost/nodestate/trust/mod_source.h"
#include "support/fuzz_fault.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace {

using namespace qb;
namespace channels = gamehost::modchannel;
namespace sources = gamehost::trust;

constexpr std::string_view kModID = "1234";

test::CertOptions names() {
  test::CertOptions o;
  o.common_name = "api.curseforge.com";
  o.dns_names = {"api.curseforge.com", "api.steampowered.com", "files.modchannel.test"};
  return o;
}

struct fixture {
  test::TestCA ca;
  test::HttpsServer server{ca.IssueServer(names()),
                           {.record_requests = false, .keep_alive_requests = 1000000, .no_delay = true}};
  std::optional<channels::ModChannelClient> channel;
  sources::ModSource curseforge, steam;
  sync::Mutex mu;
  std::vector<std::string> pages GUARDED_BY(mu);

  fixture() {
    http::Options o;
    o.root_ca_pem = ca.cert_pem();
    o.use_environment_proxy = false;
    o.resolve = [](const Context&, const std::string&) -> Result<std::string> { return std::string("127.0.0.1"); };
    const std::uint16_t port = server.port();
    o.connect_port = [port](const std::string&, std::uint16_t) { return port; };
    auto client = http::Client::New(o);
    if (!client) std::abort();
    auto c = channels::NewModChannelClient(*client);
    if (!c) std::abort();
    channel.emplace(std::move(*c));

    curseforge.SourceID = "curseforge-asa";
    curseforge.ChannelType = std::string(channels::kCurseForgeChannel);
    curseforge.Revision = 1;
    curseforge.APIEndpoint = std::string(sources::CurseForgeAPIOrigin);
    curseforge.DownloadHostAllowlist = {"modchannel.test"};
    steam = curseforge;
    steam.SourceID = "steam-workshop";
    steam.ChannelType = std::string(channels::kSteamWorkshopChannel);
    steam.APIEndpoint = std::string(sources::SteamWebAPIOrigin) + std::string(sources::SteamPublishedFileDetailsPath);

    auto answer = [this](const test::HttpRequest& req, test::HttpResponse& res) {
      sync::MutexLock lock(mu);
      // The page asked for: index counts files, a hundred a page.
      std::size_t page = 0;
      if (auto at = req.target.find("index="); at != std::string::npos) {
        page = std::strtoull(req.target.c_str() + at + 6, nullptr, 10) / 100;
      }
      res.SetHeader("Content-Type", "application/json");
      res.body = pages.empty() ? "" : pages[std::min(page, pages.size() - 1)];
    };
    server.Handle(std::string(sources::SteamPublishedFileDetailsPath), answer);
    server.Handle("/v1/mods/" + std::string(kModID) + "/files", answer);
  }
};

fixture& shared() {
  static fixture* f = new fixture();  // lives as long as the process
  return *f;
}

[[noreturn]] void fault(const char* what, const Error& err = {}) { test::FuzzFault(what, err); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  fixture& f = shared();
  const bool curseforge = data[0] % 2 == 1;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  {
    sync::MutexLock lock(f.mu);
    f.pages.clear();
    for (;;) {
      const std::size_t nul = rest.find('\0');
      f.pages.emplace_back(rest.substr(0, nul));
      if (nul == std::string_view::npos) break;
      rest.remove_prefix(nul + 1);
    }
  }
  std::string key(curseforge ? "test-curseforge-key" : "");
  const sources::ModSource& source = curseforge ? f.curseforge : f.steam;
  auto got = f.channel->Resolve(Background(), source, kModID,
                                std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(key.data()), key.size()));
  for (char c : key) {
    if (c != 0) fault("the credential was not wiped");
  }
  // QB_FUZZ_TRACE set: each outcome on standard error, to see which seeds
  // go how far.
  if (std::getenv("QB_FUZZ_TRACE") != nullptr) {
    std::fprintf(stderr, "resolve: %s\n", got ? got->URL.c_str() : got.error().Message().c_str());
  }
  if (!got) {
    if (!Is(got.error(), channels::ErrModSourceFailed)) fault("a refusal of another kind", got.error());
    return 0;
  }
  if (got->ModID != kModID || got->FileID.empty() || got->SizeBytes < 1 || !source.AllowsDownloadURL(got->URL)) {
    fault("a chosen file outside the source's bounds");
  }
  return 0;
}
