// A loopback fake of the Steam Web API's IPublishedFileService/GetDetails
// for tests: the test states the answer's "response" object (or a whole raw
// body with its media type), the fake answers every GetDetails with it and
// records the decoded input_json of each request. It can fail with any
// status, answer another media type or encoding, stall, or redirect; it can
// also answer under further host names (a mirror of the origin).
//
//   qb::test::SteamWebAPI steam(ca);
//   steam.SetResponse(R"({"result":1,"publishedfiledetails":[)" + file + "]}");
//   network = LoopbackNetwork(steam.Hosts());   // api.steampowered.com
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/sync/mutex.h"
#include "support/https_server.h"
#include "support/test_ca.h"

namespace qb::test {

inline constexpr const char* kSteamWebAPIHost = "api.steampowered.com";

class SteamWebAPI {
 public:
  // mirrors: further host names the fake answers as (its certificate names
  // them too).
  // server: the options of its HTTPS server (a fuzz target keeps no
  // requests and reuses connections).
  explicit SteamWebAPI(const TestCA& ca, std::vector<std::string> mirrors = {}, HttpsServerOptions server = {});

  // The "response" member of every later answer, as JSON text.
  void SetResponse(std::string response);
  // Every later answer exactly as given.
  void SetRaw(int status, std::string contentType, std::string body, std::string contentEncoding = "");
  // Stall every later answer after its headers.
  void SetStalled(bool stalled);
  // Answer every later GetDetails with a 302 to location, except one whose
  // query carries "redirected=1" (so a location back to GetDetails with it
  // is answered as usual); empty: no redirect.
  void SetRedirect(std::string location);

  std::map<std::string, uint16_t> Hosts() const;
  // The GetDetails requests so far, and the decoded input_json of the last.
  std::size_t Requests() const;
  std::string LastInput() const;

 private:
  mutable sync::Mutex mu_;
  int status_ GUARDED_BY(mu_) = 200;
  std::string contentType_ GUARDED_BY(mu_) = "application/json; charset=utf-8";
  std::string contentEncoding_ GUARDED_BY(mu_);
  std::string body_ GUARDED_BY(mu_) = R"({"response":{}})";
  bool stalled_ GUARDED_BY(mu_) = false;
  std::string redirect_ GUARDED_BY(mu_);
  std::vector<std::string> mirrors_;  // set by the constructor, then only read
  std::size_t requests_ GUARDED_BY(mu_) = 0;
  std::string lastInput_ GUARDED_BY(mu_);
  std::unique_ptr<HttpsServer> server_;
};

// One published file as GetDetails answers it: a public, normal item of the
// consumer app with the given content handle, size, update time and
// children; extra is spliced in as further members (",\"banned\":true").
std::string SteamWorkshopFile(const std::string& item, const std::string& app, const std::string& hcontent,
                              std::uint64_t size, std::uint64_t updated, const std::vector<std::string>& children = {},
                              const std::string& extra = "");

}  // namespace qb::test
