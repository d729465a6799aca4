/*
 * Answers GetDetails requests from settings that the test changes through the setters. One handler
 * does the work under mu_: it counts the request, records its decoded input, then either redirects
 * or builds the answer from the stored status, headers and body. Because the setters take the same
 * mutex, an answer never mixes two settings of one call. SteamWorkshopFile builds the JSON of one
 * item, to be placed in the text given to SetResponse.
 */
#include "support/steam_web_api.h"

#include <cctype>

namespace qb::test {

namespace {

// The query value of key, percent-decoded ("+" is a space).
std::string queryValue(const std::string& target, const std::string& key) {
  // An absent key and an empty value both give "", and the first of repeated keys wins.
  const std::size_t q = target.find('?');
  if (q == std::string::npos) return "";
  std::string query = target.substr(q + 1);
  std::size_t at = 0;
  while (at <= query.size()) {
    std::size_t end = query.find('&', at);
    if (end == std::string::npos) end = query.size();
    const std::string pair = query.substr(at, end - at);
    // Matching at the start and with "=" included keeps a key from matching a longer one that
    // begins or ends with it.
    if (pair.rfind(key + "=", 0) == 0) {
      std::string out;
      const std::string raw = pair.substr(key.size() + 1);
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // Needs two hex digits after the percent sign: "%7B" becomes "{", while a cut-off "%7" at
        // the end is kept as it stands.
        if (raw[i] == '%' && i + 2 < raw.size() + 0 && std::isxdigit(static_cast<unsigned char>(raw[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(raw[i + 2]))) {
          out += static_cast<char>(std::stoi(raw.substr(i + 1, 2), nullptr, 16));
          i += 2;
        } else {
          // Only a literal plus becomes a space; "%2B" was decoded above and stays a plus.
          out += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return out;
    }
    // After the last pair end is query.size(), so at passes it and the loop ends: in "a=1&b=2" at
    // goes 0, 4, 8 against a size of 7.
    at = end + 1;
  }
  return "";
}

}  // namespace

namespace {

std::vector<std::string> withOrigin(std::vector<std::string> mirrors) {
  mirrors.insert(mirrors.begin(), kSteamWebAPIHost);
  return mirrors;
}

}  // namespace

// mirrors_ is declared before server_ and so is copied before the move into withOrigin empties the
// parameter.
SteamWebAPI::SteamWebAPI(const TestCA& ca, std::vector<std::string> mirrors, HttpsServerOptions server)
    : mirrors_(mirrors),
      server_(std::make_unique<HttpsServer>(
          ca.IssueServer({.common_name = kSteamWebAPIHost, .dns_names = withOrigin(std::move(mirrors)), .ip_addresses = {}}),
          server)) {
  server_->Handle("/IPublishedFileService/GetDetails/v1/", [this](const HttpRequest& req, HttpResponse& res) {
    sync::MutexLock lock(mu_);
    ++requests_;
    // Recorded before the redirect is decided, so a client that follows one back here counts as
    // two requests, and the second one's input is what remains.
    lastInput_ = queryValue(req.target, "input_json");
    if (!redirect_.empty() && queryValue(req.target, "redirected") != "1") {
      res.status = 302;
      // The redirect goes out alone: the stored status, body and stall apply only to answers past
      // this point.
      res.headers = {{"Location", redirect_}};
      return;
    }
    res.status = status_;
    res.headers = {{"Content-Type", contentType_}};
    // Only a label: the body is sent as given, so a test that names an encoding supplies bytes
    // already encoded.
    if (!contentEncoding_.empty()) res.headers.emplace_back("Content-Encoding", contentEncoding_);
    res.body = body_;
    if (stalled_) res.stall_after = 0;
  });
}

void SteamWebAPI::SetResponse(std::string response) {
  sync::MutexLock lock(mu_);
  // Undoes an earlier SetRaw, but leaves a stall or a redirect in force. The text is spliced in
  // unchecked, so "{}" gives {"response":{}}.
  status_ = 200;
  contentType_ = "application/json; charset=utf-8";
  contentEncoding_.clear();
  body_ = R"({"response":)" + response + "}";
}

void SteamWebAPI::SetRaw(int status, std::string contentType, std::string body, std::string contentEncoding) {
  sync::MutexLock lock(mu_);
  status_ = status;
  contentType_ = std::move(contentType);
  body_ = std::move(body);
  contentEncoding_ = std::move(contentEncoding);
}

void SteamWebAPI::SetStalled(bool stalled) {
  sync::MutexLock lock(mu_);
  stalled_ = stalled;
}

void SteamWebAPI::SetRedirect(std::string location) {
  sync::MutexLock lock(mu_);
  redirect_ = std::move(location);
}

std::map<std::string, uint16_t> SteamWebAPI::Hosts() const {
  std::map<std::string, uint16_t> out{{kSteamWebAPIHost, server_->port()}};
  // A mirror that repeats the origin's name changes nothing, as emplace keeps the first entry and
  // the port is the same.
  for (const std::string& m : mirrors_) out.emplace(m, server_->port());
  return out;
}

std::size_t SteamWebAPI::Requests() const {
  sync::MutexLock lock(mu_);
  return requests_;
}

std::string SteamWebAPI::LastInput() const {
  sync::MutexLock lock(mu_);
  return lastInput_;
}

// item and app are written bare and must be decimal text, while hcontent and the size are written
// as JSON strings. Nothing is escaped, and extra must bring its own leading comma.
std::string SteamWorkshopFile(const std::string& item, const std::string& app, const std::string& hcontent,
                              std::uint64_t size, std::uint64_t updated, const std::vector<std::string>& children,
                              const std::string& extra) {
  std::string kids;
  // The comma goes before all but the first child, so no children gives an empty array. A child's
  // identifier is a string here, unlike the item's own.
  for (const std::string& c : children) kids += (kids.empty() ? "" : ",") + std::string(R"({"publishedfileid":")") + c + R"(","sortorder":0,"file_type":0})";
  // Identifiers as numbers, as Steam writes them: 64-bit values must survive.
  return R"({"result":1,"publishedfileid":)" + item + R"(,"creator":76561198000000001,"creator_appid":)" + app +
         R"(,"consumer_appid":)" + app + R"(,"hcontent_file":")" + hcontent + R"(","file_size":")" +
         std::to_string(size) + R"(","title":"Quill [Mod]","short_description":"d","preview_url":"",)" +
         R"("time_updated":)" + std::to_string(updated) + R"(,"visibility":0,"banned":false,"incompatible":false,)" +
         R"("file_type":0,"num_children":)" + std::to_string(children.size()) + R"(,"children":[)" + kids +
         R"(],"tags":[{"tag":"Mods","display_name":"Mods"}])" + extra + "}";
}

}  // namespace qb::test
