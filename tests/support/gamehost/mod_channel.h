// A fake of the outside services the game host's mod channel calls: the
// CurseForge API (file lists, paged, behind an API key), the Steam Web API's
// published-file details and the download hosts, all on 127.0.0.1:443 with a
// certificate of the test CA for their real names. The origins carry no
// port, so the fake listens on 443 and must run inside a network namespace
// of the test's own (EnterNewNetworkNamespace); clients reach it through
// ClientOptions, which pins every name to 127.0.0.1 and trusts only the CA.
//
//   std::string why = test::EnterNewNetworkNamespace();
//   auto channel = test::FakeModChannel::Start(ca);
//   channel->AddCurseForgeFile("1234", 55, zip, "2024-05-01T10:00:00Z");
//   channel->SetDelivery("55", {.mode = test::FakeModChannel::Mode::Oversized});
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/http/http.h"
#include "base/sync/mutex.h"
#include "gamehost/nodestate/trust/mod_source.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::test {

class FakeModChannel {
 public:
  // How a download is answered.
  enum class Mode { Normal, Fail, Stall, Oversized, Truncated, Tampered, PartialRange };
  struct Delivery {
    Mode mode = Mode::Normal;
    int redirects = 0;              // hops through the download host before the file
    std::string redirectHost;       // the host of the hops ("" = the download host)
  };
  struct CurseForgeFile {
    std::int64_t id = 0;
    std::string content;
    std::string date;  // RFC 3339
    int releaseType = 1;
    bool available = true;
  };

  static constexpr std::string_view kDownloadHost = "files.modchannel.test";
  static constexpr std::string_view kAPIKey = "test-curseforge-key";

  // Listens on 127.0.0.1:443 of the calling thread's network namespace, or
  // on the given port (0: one the kernel chooses), which a client then
  // reaches through a test network that sends each host's port 443 there.
  explicit FakeModChannel(const TestCA& ca, std::uint16_t port = 443);

  void AddCurseForgeFile(const std::string& modID, CurseForgeFile file);
  void AddSteamItem(const std::string& modID, std::string content, std::int64_t updated = 1714557600);
  // The delivery of a file, named by its CurseForge file id or Steam mod id.
  void SetDelivery(const std::string& fileID, Delivery delivery);
  // Files per page of the CurseForge list (100 as the API answers).
  void SetPageSize(std::size_t size);

  // The client options that reach the fake: the CA as the only root and
  // every host name resolved to 127.0.0.1.
  http::Options ClientOptions() const;
  // Descriptors of the two channels (unsigned: tests resolve them directly).
  gamehost::trust::ModSource CurseForgeSource(std::int64_t revision = 1) const;
  gamehost::trust::ModSource SteamSource(std::int64_t revision = 1) const;

  // The port it listens on, and the host names it serves.
  std::uint16_t Port() const { return server_.port(); }
  static std::vector<std::string> HostNames();

  std::vector<HttpRequest> Requests() const { return server_.Requests(); }
  // Downloads answered so far (redirect hops included).
  std::size_t Downloads() const;
  void Stop() { server_.Stop(); }

 private:
  void serveCurseForge(const HttpRequest& req, HttpResponse& res) EXCLUDES(mu_);
  void serveSteam(const HttpRequest& req, HttpResponse& res) EXCLUDES(mu_);
  void serveFile(const HttpRequest& req, HttpResponse& res) EXCLUDES(mu_);

  std::string caPEM_;
  HttpsServer server_;
  mutable sync::Mutex mu_;
  std::map<std::string, std::vector<CurseForgeFile>> curseforge_ GUARDED_BY(mu_);
  std::map<std::string, std::pair<std::string, std::int64_t>> steam_ GUARDED_BY(mu_);
  std::map<std::string, std::string> files_ GUARDED_BY(mu_);  // file id -> content
  std::map<std::string, Delivery> deliveries_ GUARDED_BY(mu_);
  std::size_t pageSize_ GUARDED_BY(mu_) = 100;
  std::size_t downloads_ GUARDED_BY(mu_) = 0;
};

// A ZIP archive of the given files (name, content), made with the project's
// ZIP writer.
std::string MakeModZip(const std::vector<std::pair<std::string, std::string>>& files);

}  // namespace qb::test
