/*
 * Fetches the bytes of one mod source descriptor over HTTP and hands them on only when the
 * exchange itself holds up. The source ID is checked before it becomes part of the URL, a head
 * callback judges status and headers, and the finished exchange is then sorted into errors. The
 * declared length links the two stages: the callback stores it and the final check compares the
 * body with it.
 */
#include "gamehost/adapter/mod_source_client.h"

#include "gamehost/adapter/service_client.h"

namespace qb::gamehost::adapter {

namespace {

constexpr std::string_view kModSourcesPath = "/game-host/v1/mod-sources/";

// The failure a context that ended gives, else the fixed text.
Error endedOr(const Context& ctx, std::string_view text) {
  if (Error err = ctx.Err()) return err;
  return Error::New(std::string(text));
}

}  // namespace

Result<ModSourceClient> NewModSourceClient(std::string_view controlEndpoint, const std::optional<http::Client>& client) {
  DistributionSourceClient transport = QB_TRY(NewDistributionSourceClient(controlEndpoint, client));
  return ModSourceClient(std::move(transport));
}

Result<std::string> ModSourceClient::FetchUntrustedDescriptor(const Context& ctx, std::string_view sourceID) const {
  if (!validSourceRouteID(sourceID)) return Fail(Error::New("invalid mod source descriptor request"));
  const std::string url = transport_.origin() + std::string(kModSourcesPath) + std::string(sourceID);
  std::optional<std::uint64_t> declared;
  auto head = [&](const http::Response& res) -> Error {
    // Checked ahead of the status, so a 206 with Content-Range gives the metadata error and not
    // the status one.
    if (hasHeader(res, "Content-Range") || hasHeader(res, "Accept-Ranges")) {
      return Error::New("invalid mod source descriptor response metadata");
    }
    if (res.status != 200) return Errorf("mod source descriptor route answered %d", res.status);
    std::optional<std::string_view> type = res.Header("Content-Type");
    std::optional<std::string> media = type ? http::ParseMediaType(*type) : std::nullopt;
    bool lengthOK = true;
    // A missing Content-Length is accepted and leaves declared empty; one that does not parse or
    // exceeds 65536 is refused.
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
  // An overflow is left to the next check, so a body over the limit reports a length mismatch even
  // when body_error is set too.
  if (x.body_error && !x.overflow) return Fail(endedOr(ctx, "mod source descriptor body read failed"));
  if (x.overflow || x.body.empty() || (declared && x.body.size() != *declared)) {
    return Fail(Error::New("mod source descriptor response length mismatch"));
  }
  return std::move(x.body);
}

}  // namespace qb::gamehost::adapter
