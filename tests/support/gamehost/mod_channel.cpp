/*
 * Answers HTTPS requests as the mod services would, from maps that the test fills. Adding a file
 * stores its bytes in files_ under an id and registers the paths that lead to it; serveCurseForge
 * and serveSteam then build JSON whose download URL carries that id, and serveFile cuts the id out
 * of the path again to find the bytes and the Delivery set for it. The maps, the page size and the
 * download count share mu_, because handlers run on the server's threads while the test may still
 * be changing them.
 */
#include "support/gamehost/mod_channel.h"

#include <stdexcept>

#include "base/archive/archive.h"

namespace qb::test {

namespace {

HttpsServerOptions on(std::uint16_t port) {
  HttpsServerOptions o;
  o.port = port;
  return o;
}

// One certificate carries every name of HostNames and the loopback address, so a client that
// checks the host it asked for accepts the same server under each of them.
CertOptions names() {
  CertOptions o;
  o.common_name = "api.curseforge.com";
  o.dns_names = FakeModChannel::HostNames();
  o.ip_addresses = {"127.0.0.1"};
  return o;
}

// Returns the raw value of the first pair with this key, with no percent decoding, or "" when the
// query or the key is absent. For "/files/55.zip?hop=2" and "hop" it gives "2".
std::string queryValue(std::string_view target, std::string_view key) {
  auto q = target.find('?');
  if (q == std::string_view::npos) return "";
  std::string_view rest = target.substr(q + 1);
  while (!rest.empty()) {
    auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Comparing with the "=" included keeps "index" from matching a longer key such as
    // "indexes=3".
    if (pair.starts_with(std::string(key) + "=")) return std::string(pair.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return "";
}

// Nothing is escaped, so the text must hold no quote or backslash if the JSON is to stay valid.
std::string quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

}  // namespace

std::vector<std::string> FakeModChannel::HostNames() {
  return {"api.curseforge.com", "api.steampowered.com", std::string(kDownloadHost), "edge.modchannel.test",
          "elsewhere.example"};
}

// The server already listens once server_ is built, but the handler is registered in the body,
// when mu_ and the maps that it uses exist. The Steam path is the same for every item, so it is
// registered once here; the other paths come with the files added.
FakeModChannel::FakeModChannel(const TestCA& ca, std::uint16_t port)
    : caPEM_(ca.cert_pem()), server_(ca.IssueServer(names()), on(port)) {
  server_.Handle("/ISteamRemoteStorage/GetPublishedFileDetails/v1/",
                 [this](const HttpRequest& req, HttpResponse& res) { serveSteam(req, res); });
}

void FakeModChannel::AddCurseForgeFile(const std::string& modID, CurseForgeFile file) {
  sync::MutexLock lock(mu_);
  // CurseForge file ids and Steam mod ids share files_ and the /files/ paths, so a test that uses
  // both must give them different numbers.
  files_[std::to_string(file.id)] = file.content;
  curseforge_[modID].push_back(std::move(file));
  // Handle takes the server's own lock while mu_ is held. That cannot deadlock with a running
  // request, since the server lets go of its lock before it calls a handler. A second file of the
  // same mod just registers the same path again.
  server_.Handle("/v1/mods/" + modID + "/files",
                 [this](const HttpRequest& req, HttpResponse& res) { serveCurseForge(req, res); });
  server_.Handle("/files/" + std::to_string(curseforge_[modID].back().id) + ".zip",
                 [this](const HttpRequest& req, HttpResponse& res) { serveFile(req, res); });
}

// The mod id doubles as the file id. Adding the same mod again replaces its content and time,
// where a CurseForge mod gains one more file.
void FakeModChannel::AddSteamItem(const std::string& modID, std::string content, std::int64_t updated) {
  sync::MutexLock lock(mu_);
  files_[modID] = content;
  steam_[modID] = {std::move(content), updated};
  server_.Handle("/files/" + modID + ".zip",
                 [this](const HttpRequest& req, HttpResponse& res) { serveFile(req, res); });
}

// The delivery is looked up when a download arrives, so it may be set before or after the file is
// added, and it replaces the earlier one as a whole.
void FakeModChannel::SetDelivery(const std::string& fileID, Delivery delivery) {
  sync::MutexLock lock(mu_);
  deliveries_[fileID] = std::move(delivery);
}

void FakeModChannel::SetPageSize(std::size_t size) {
  sync::MutexLock lock(mu_);
  pageSize_ = size;
}

std::size_t FakeModChannel::Downloads() const {
  sync::MutexLock lock(mu_);
  return downloads_;
}

http::Options FakeModChannel::ClientOptions() const {
  http::Options o;
  o.root_ca_pem = caPEM_;
  // A proxy taken from the environment would be handed the real host names and bypass the pinning
  // below.
  o.use_environment_proxy = false;
  o.resolve = [](const Context&, const std::string&) -> Result<std::string> { return std::string("127.0.0.1"); };
  return o;
}

gamehost::trust::ModSource FakeModChannel::CurseForgeSource(std::int64_t revision) const {
  gamehost::trust::ModSource s;
  s.SourceID = "curseforge-asa";
  s.ChannelType = "CURSEFORGE_ASA_V1";
  s.Revision = revision;
  s.APIEndpoint = std::string(gamehost::trust::CurseForgeAPIOrigin);
  // This is the parent domain of the download host and of edge.modchannel.test; elsewhere.example,
  // which the certificate also covers, lies outside it.
  s.DownloadHostAllowlist = {"modchannel.test"};
  return s;
}

gamehost::trust::ModSource FakeModChannel::SteamSource(std::int64_t revision) const {
  gamehost::trust::ModSource s;
  s.SourceID = "steam-workshop";
  s.ChannelType = "STEAM_WORKSHOP_V1";
  s.Revision = revision;
  s.APIEndpoint = std::string(gamehost::trust::SteamWebAPIOrigin) + std::string(gamehost::trust::SteamPublishedFileDetailsPath);
  s.DownloadHostAllowlist = {"modchannel.test"};
  return s;
}

void FakeModChannel::serveCurseForge(const HttpRequest& req, HttpResponse& res) {
  if (req.Header("x-api-key") != kAPIKey) {
    res.status = 403;
    return;
  }
  // "/v1/mods/1234/files" leaves "1234".
  std::string mod = req.path.substr(std::string_view("/v1/mods/").size());
  mod = mod.substr(0, mod.find('/'));
  sync::MutexLock lock(mu_);
  const auto& files = curseforge_[mod];
  std::size_t index = std::stoul(queryValue(req.target, "index").empty() ? "0" : queryValue(req.target, "index"));
  std::string data = "[";
  std::size_t count = 0;
  // The index counts files, not pages. With 250 files, a page size of 100 and index=200, the loop
  // writes files 200 to 249 and count ends at 50; an index past the end gives an empty list.
  for (std::size_t i = index; i < files.size() && count < pageSize_; ++i, ++count) {
    const CurseForgeFile& f = files[i];
    if (count > 0) data += ",";
    // The mod id goes in unquoted as a number, so it has to be numeric.
    data += "{\"id\":" + std::to_string(f.id) + ",\"modId\":" + mod +
            ",\"releaseType\":" + std::to_string(f.releaseType) + ",\"isAvailable\":" + (f.available ? "true" : "false") +
            ",\"fileDate\":" + quote(f.date) + ",\"fileLength\":" + std::to_string(f.content.size()) +
            ",\"downloadUrl\":" + quote("https://" + std::string(kDownloadHost) + "/files/" + std::to_string(f.id) + ".zip") +
            ",\"displayName\":\"file\"}";
  }
  data += "]";
  res.body = "{\"data\":" + data + ",\"pagination\":{\"index\":" + std::to_string(index) +
             ",\"pageSize\":100,\"resultCount\":" + std::to_string(count) +
             ",\"totalCount\":" + std::to_string(files.size()) + "}}";
  res.SetHeader("Content-Type", "application/json");
}

void FakeModChannel::serveSteam(const HttpRequest& req, HttpResponse& res) {
  // Takes what follows the last "=" of the form body, so a request is answered for one item, the
  // last it names.
  std::string mod = req.body.substr(req.body.rfind('=') + 1);
  sync::MutexLock lock(mu_);
  auto it = steam_.find(mod);
  if (it == steam_.end()) {
    // An unknown item still gets a well-formed answer: the outer result stays 1, and only the
    // item's own result differs, with no file fields.
    res.body = R"({"response":{"result":1,"resultcount":1,"publishedfiledetails":[{"publishedfileid":")" + mod +
               R"(","result":9}]}})";
    return;
  }
  res.body = R"({"response":{"result":1,"resultcount":1,"publishedfiledetails":[{"publishedfileid":")" + mod +
             R"(","result":1,"file_size":)" + std::to_string(it->second.first.size()) +
             R"(,"time_updated":)" + std::to_string(it->second.second) + R"(,"file_url":"https://)" +
             std::string(kDownloadHost) + "/files/" + mod + R"(.zip","title":"mod"}]}})";
  res.SetHeader("Content-Type", "application/json");
}

void FakeModChannel::serveFile(const HttpRequest& req, HttpResponse& res) {
  std::string name = req.path.substr(std::string_view("/files/").size());
  std::string id = name.substr(0, name.find('.'));
  sync::MutexLock lock(mu_);
  // Counted before the redirect check, so a file behind two hops adds three.
  ++downloads_;
  Delivery d = deliveries_.count(id) ? deliveries_[id] : Delivery{};
  // The hop number travels in the URL, so no state is kept per client. With redirects = 2, a
  // request without hop is sent to hop=1, that one to hop=2, and there 2 < 2 fails and the file is
  // served.
  int hop = std::stoi(queryValue(req.target, "hop").empty() ? "0" : queryValue(req.target, "hop"));
  if (hop < d.redirects) {
    std::string host = d.redirectHost.empty() ? std::string(kDownloadHost) : d.redirectHost;
    res.status = 302;
    res.SetHeader("Location", "https://" + host + "/files/" + id + ".zip?hop=" + std::to_string(hop + 1));
    return;
  }
  const std::string& content = files_[id];
  switch (d.mode) {
    case Mode::Normal: res.body = content; break;
    case Mode::Fail: res.status = 500; break;
    case Mode::Stall:
      res.body = content;
      res.stall_after = content.size() / 2;
      break;
    // The response itself is complete and its length matches its body; it is just one byte longer
    // than the size the API listed.
    case Mode::Oversized: res.body = content + "x"; break;
    case Mode::Truncated:
      res.body = content;
      // The full length is announced but the last byte never comes. The content must not be empty,
      // as the size minus one would wrap.
      res.truncate_after = content.size() - 1;
      break;
    case Mode::Tampered:
      res.body = content;
      // XOR with a mask that is not zero changes every byte but keeps the length, so a size check
      // passes and only a check of the content can tell.
      for (char& c : res.body) c = static_cast<char>(c ^ 0x5a);
      break;
    case Mode::PartialRange:
      // Sent whatever the request asked for: ten bytes go out whole as "bytes 0-9/10".
      res.status = 206;
      res.body = content;
      res.SetHeader("Content-Range", "bytes 0-" + std::to_string(content.size() - 1) + "/" +
                                         std::to_string(content.size()));
      break;
  }
}

// Collects the writer's output in memory. An Error that tests true means failure, so the
// callback's empty one reports success.
std::string MakeModZip(const std::vector<std::pair<std::string, std::string>>& files) {
  std::string out;
  archive::ZipWriter zip([&](std::span<const std::byte> b) -> Error {
    out.append(reinterpret_cast<const char*>(b.data()), b.size());
    return {};
  });
  for (const auto& [name, content] : files) {
    if (zip.AddFile(archive::FileHeader{.name = name}, content)) throw std::runtime_error("zip add");
  }
  // A ZIP's central directory comes at its end, so out is no usable archive before Finish has
  // succeeded.
  if (zip.Finish()) throw std::runtime_error("zip finish");
  return out;
}

}  // namespace qb::test
