#include "gamehost/adapter/mod_source_client.h"

#include <cctype>

#include "gamehost/adapter/service_client.h"

namespace qb::gamehost::adapter {

namespace {

constexpr std::string_view kModSourcesPath = "/game-host/v1/mod-sources/";

bool tokenChar(char c) {
  if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

void skipBlanks(std::string_view& s) {
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
}

std::string_view takeToken(std::string_view& s) {
  std::size_t n = 0;
  while (n < s.size() && tokenChar(s[n])) ++n;
  std::string_view token = s.substr(0, n);
  s.remove_prefix(n);
  return token;
}

// The failure a context that ended gives, else the fixed text.
Error endedOr(const Context& ctx, std::string_view text) {
  if (Error err = ctx.Err()) return err;
  return Error::New(std::string(text));
}

}  // namespace

std::optional<std::string> parseMediaType(std::string_view value) {
  std::string_view s = value;
  skipBlanks(s);
  std::string_view type = takeToken(s);
  if (type.empty() || s.empty() || s.front() != '/') return std::nullopt;
  s.remove_prefix(1);
  std::string_view subtype = takeToken(s);
  if (subtype.empty()) return std::nullopt;
  skipBlanks(s);
  while (!s.empty()) {
    if (s.front() != ';') return std::nullopt;
    s.remove_prefix(1);
    skipBlanks(s);
    if (s.empty()) break;  // a trailing ";" is tolerated, as common parsers do
    if (takeToken(s).empty() || s.empty() || s.front() != '=') return std::nullopt;
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '"') {
      s.remove_prefix(1);
      bool closed = false;
      while (!s.empty()) {
        const char c = s.front();
        s.remove_prefix(1);
        if (c == '\\') {
          if (s.empty()) return std::nullopt;
          s.remove_prefix(1);
        } else if (c == '"') {
          closed = true;
          break;
        }
      }
      if (!closed) return std::nullopt;
    } else if (takeToken(s).empty()) {
      return std::nullopt;
    }
    skipBlanks(s);
  }
  std::string out = std::string(type) + "/" + std::string(subtype);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

Result<ModSourceClient> NewModSourceClient(std::string_view controlEndpoint, const std::optional<http::Client>& client) {
  DistributionSourceClient transport = QB_TRY(NewDistributionSourceClient(controlEndpoint, client));
  return ModSourceClient(std::move(transport));
}

Result<std::string> ModSourceClient::FetchUntrustedDescriptor(const Context& ctx, std::string_view sourceID) const {
  if (!validSourceRouteID(sourceID)) return Fail(Error::New("invalid mod source descriptor request"));
  const std::string url = transport_.origin() + std::string(kModSourcesPath) + std::string(sourceID);
  std::optional<std::uint64_t> declared;
  auto head = [&](const http::Response& res) -> Error {
    if (hasHeader(res, "Content-Range") || hasHeader(res, "Accept-Ranges")) {
      return Error::New("invalid mod source descriptor response metadata");
    }
    if (res.status != 200) return Errorf("mod source descriptor route answered %d", res.status);
    std::optional<std::string_view> type = res.Header("Content-Type");
    std::optional<std::string> media = type ? parseMediaType(*type) : std::nullopt;
    bool lengthOK = true;
    if (auto length = res.Header("Content-Length")) {
      declared = http::ParseContentLength(*length);
      lengthOK = declared && *declared <= kMaximumModSourceDescriptorBytes;
    }
    if (!media || *media != "application/json" || !lengthOK) {
      return Error::New("invalid mod source descriptor media type or length");
    }
    return {};
  };
  ServiceExchange x =
      serviceGet(ctx, transport_.client(), url, "application/json", kMaximumModSourceDescriptorBytes, head);
  if (x.transport) {
    if (Error err = ctx.Err()) return Fail(err);
    if (Is(x.transport, ErrDeadlineExceeded) || Is(x.transport, http::ErrTimeout)) return Fail(ErrDeadlineExceeded);
    return Fail(Error::New("mod source descriptor transport failed"));
  }
  if (x.refused) return Fail(x.refused);
  if (x.body_error && !x.overflow) return Fail(endedOr(ctx, "mod source descriptor body read failed"));
  if (x.overflow || x.body.empty() || (declared && x.body.size() != *declared)) {
    return Fail(Error::New("mod source descriptor response length mismatch"));
  }
  return std::move(x.body);
}

}  // namespace qb::gamehost::adapter
