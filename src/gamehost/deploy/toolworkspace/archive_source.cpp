#include "gamehost/deploy/toolworkspace/archive_source.h"

#include <cctype>
#include <charconv>

#include <fmt/format.h>

#include "base/netip/netip.h"
#include "gamehost/adapter/distribution/tool_errors.h"

namespace qb::gamehost::toolworkspace {
namespace {

using tools::ErrToolArchiveInvalid;
using tools::ErrToolDownloadFailed;
using tools::ErrToolDownloadIntercepted;

constexpr ContextKey<toolArchiveCandidate> toolArchiveCandidateKey("toolArchiveCandidate");
constexpr int kMaxTemurinRequests = 3;

struct parsedURL {
  std::string scheme, userinfo, host, port, path, query, fragment;
  bool hasFragment = false;
};

std::optional<parsedURL> parseURL(std::string_view url) {
  parsedURL u;
  std::size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  u.scheme = std::string(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 3);
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.hasFragment = true;
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  std::size_t slash = rest.find_first_of("/?");
  std::string_view authority = rest.substr(0, slash);
  rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo = std::string(authority.substr(0, at));
    if (u.userinfo.empty()) u.userinfo = "@";
    authority = authority.substr(at + 1);
  }
  if (!authority.empty() && authority.front() == '[') {
    std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    u.host = std::string(authority.substr(0, close + 1));
    authority = authority.substr(close + 1);
    if (!authority.empty() && authority.front() == ':') u.port = std::string(authority.substr(1));
  } else if (std::size_t c = authority.find(':'); c != std::string_view::npos) {
    u.host = std::string(authority.substr(0, c));
    u.port = std::string(authority.substr(c + 1));
  } else {
    u.host = std::string(authority);
  }
  std::size_t q = rest.find('?');
  u.path = std::string(rest.substr(0, q));
  if (q != std::string_view::npos) u.query = std::string(rest.substr(q + 1));
  for (char c : u.host) {
    if (std::isspace(static_cast<unsigned char>(c))) return std::nullopt;
  }
  return u;
}

bool sameHost(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string scopeOf(std::string_view address) {
  if (address.empty()) return "public";
  auto classes = http::ClassifyAddress(address);
  if (!classes) return "public";
  if ((*classes & http::kLoopback) != 0) return "loopback";
  if ((*classes & http::kNonPublicAddresses) != 0) return "private";
  return "public";
}

// "ipv4" or "ipv6" for an address with or without its port; "" for none.
std::string addressFamilyOf(std::string_view address) {
  if (auto ap = netip::ParseAddrPort(address)) return ap->addr().Unmap().Is4() ? "ipv4" : "ipv6";
  if (auto a = netip::ParseAddr(address)) return a->Unmap().Is4() ? "ipv4" : "ipv6";
  return "";
}

std::string_view phaseName(http::Phase p) {
  switch (p) {
    case http::Phase::kResolve: return "dns";
    case http::Phase::kConnect: return "connect";
    case http::Phase::kTLSHandshake: return "tls";
    case http::Phase::kAwaitResponse: return "response_header";
    case http::Phase::kResponseBody: return "response_body";
    case http::Phase::kDone: return "done";
  }
  return "unknown";
}

Error newToolDownloadFailure(const Context& ctx, const distribution::ToolPackageV1& pack, int status,
                             const Error& cause) {
  toolDownloadFailure f;
  f.statusCode = status;
  const http::Failure* transport = cause ? As<http::Failure>(cause) : nullptr;
  f.phase = transport != nullptr ? std::string(phaseName(transport->phase)) : "done";
  f.kind = status != 0 ? "http_status" : (transport != nullptr && transport->timeout ? "timeout" : "transport");
  std::string address = transport != nullptr ? (transport->remote_address.empty() ? transport->refused_address
                                                                                  : transport->remote_address)
                                             : std::string();
  f.targetScope = scopeOf(address);
  f.timeout = transport != nullptr && transport->timeout;
  f.addressFamily = addressFamilyOf(address);
  if (!ctx.Err()) {
    f.intercepted = f.targetScope != "public" || (cause && Is(cause, http::ErrCertificate)) ||
                    (pack.Tool == "STEAMCMD" && status >= 300 && status <= 399);
  }
  std::string text = fmt::format("{}: phase={} kind={} status={} target={}",
                                 (f.intercepted ? ErrToolDownloadIntercepted : ErrToolDownloadFailed).Message(),
                                 f.phase, f.kind, f.statusCode, f.targetScope);
  Error members = f.intercepted ? Join(ErrToolDownloadFailed, ErrToolDownloadIntercepted) : ErrToolDownloadFailed;
  if (cause) members = Join(members, cause);
  return Error::Typed(std::move(text), std::move(f), members);
}

}  // namespace

Context WithToolArchiveCandidate(const Context& ctx, toolArchiveCandidate candidate) {
  return WithValue(ctx, toolArchiveCandidateKey, std::move(candidate));
}

const toolArchiveCandidate* ToolArchiveCandidateFrom(const Context& ctx) { return ctx.Value(toolArchiveCandidateKey); }

bool temurinToolHTTPSURL(std::string_view url) {
  auto u = parseURL(url);
  if (!u || u->scheme != "https" || !u->userinfo.empty() || u->hasFragment || u->host.empty()) return false;
  if (!u->port.empty() && u->port != "443") return false;
  if (u->path.empty() || u->path.front() != '/') return false;
  if (u->path == "/") return true;
  if (u->path.back() == '/') return false;
  std::size_t start = 1;
  while (start <= u->path.size()) {
    std::size_t slash = u->path.find('/', start);
    if (slash == std::string::npos) slash = u->path.size();
    std::string_view part(u->path.data() + start, slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = slash + 1;
  }
  return true;
}

bool temurinToolRedirectAllowed(std::string_view first, std::string_view target, std::optional<std::int64_t> major,
                                const HTTPToolArchiveSourceOptions& options) {
  if (!major || *major <= 0 || !temurinToolHTTPSURL(first) || !temurinToolHTTPSURL(target)) return false;
  const std::string prefix = "/adoptium/temurin" + std::to_string(*major) + "-binaries/releases/download/";
  auto f = parseURL(first);
  auto t = parseURL(target);
  if (!sameHost(f->host, options.temurinReleaseHost) || !f->path.starts_with(prefix)) return false;
  if (sameHost(t->host, options.temurinReleaseHost)) return t->path.starts_with(prefix);
  if (sameHost(t->host, options.temurinAssetHost)) return t->path.starts_with("/github-production-release-asset/");
  return false;
}

Result<ToolArchiveSource> NewHTTPToolArchiveSource(HTTPToolArchiveSourceOptions options) {
  using namespace std::chrono_literals;
  http::Options base;
  base.min_tls = http::TLSVersion::kTLS12;
  base.root_ca_pem = options.rootCAPEM;
  base.use_environment_proxy = false;
  base.http1_only = true;
  base.identity_encoding = true;
  base.connect_timeout = 30s;
  base.tls_handshake_timeout = 15s;
  base.response_header_timeout = 60s;
  base.idle_timeout = options.idleTimeout;
  base.total_timeout = http::kDownloadTotalTimeout;
  base.min_rate_bytes_per_second = http::kDownloadRateFloor;
  base.min_rate_window = options.rateWindow;
  base.refused_addresses = http::DownloadRefusedAddresses(options.admitLoopbackForTests);
  auto shared = QB_TRY(http::Client::New(base));
  // SteamCMD: one public address, a connection of its own, nothing kept.
  http::Options pinned = base;
  pinned.max_idle_connections = 0;
  auto steam = QB_TRY(http::Client::New(pinned));
  auto clients = std::make_shared<std::pair<http::Client, http::Client>>(std::move(shared), std::move(steam));

  return ToolArchiveSource([clients, options](const Context& ctx, const distribution::ToolPackageV1& pack,
                                              const std::function<Error(std::string_view)>& sink) -> Error {
    std::string raw = pack.URL;
    if (const toolArchiveCandidate* c = ToolArchiveCandidateFrom(ctx)) {
      if (c->packageID != pack.PackageID) return ErrToolDownloadFailed;
      raw = c->endpoint;
    }
    auto parsed = parseURL(raw);
    if (!parsed || parsed->scheme != "https" || parsed->host.empty() || !parsed->userinfo.empty() ||
        parsed->hasFragment) {
      return ErrToolDownloadFailed;
    }
    const bool steamcmd = pack.Tool == "STEAMCMD";
    const http::Client& client = steamcmd ? clients->second : clients->first;
    std::string url = raw;
    for (int requests = 1;; ++requests) {
      http::Request request{.url = url, .fresh_connection = steamcmd};
      request.headers.Set("Accept-Encoding", "identity");
      bool refused = false;
      bool ok = false;
      http::BodyHandler handler{
          .on_response = [&](const http::Response& r) -> Error {
            ok = r.status == 200;
            if (!ok) return {};
            auto encoding = r.Header("Content-Encoding");
            auto length = r.Header("Content-Length");
            bool length_ok = !length || *length == std::to_string(pack.SizeBytes);
            if ((encoding && !encoding->empty() && *encoding != "identity") || !length_ok) {
              refused = true;
              return Errorf("%w: archive response is compressed or of another length", ErrToolArchiveInvalid);
            }
            return {};
          },
          // Only the archive itself reaches the sink, never an error page.
          .on_body = [&](std::string_view chunk) -> Error { return ok ? sink(chunk) : Error{}; },
      };
      auto response = client.Do(ctx, request, handler);
      if (!response) {
        if (refused || !As<http::Failure>(response.error())) return response.error();
        return newToolDownloadFailure(ctx, pack, 0, response.error());
      }
      if (response->status == 200) return {};
      const bool redirect = response->status >= 300 && response->status <= 399 && !response->redirect_url.empty();
      if (redirect && pack.Tool == "TEMURIN_JDK" && requests <= kMaxTemurinRequests &&
          temurinToolRedirectAllowed(raw, response->redirect_url, pack.JavaMajor, options)) {
        url = response->redirect_url;
        continue;
      }
      return newToolDownloadFailure(ctx, pack, response->status, {});
    }
  });
}

}  // namespace qb::gamehost::toolworkspace
