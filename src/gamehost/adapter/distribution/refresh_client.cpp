/*
 * Signed objects pass through one pipeline: the identifier becomes an escaped path segment,
 * fetchObject sends the GET and turns statuses and transport failures into errors, the bytes are
 * verified with the current keyring and clock, and the record must name the object asked for. The
 * authorization projection shares the first two steps but is checked against the stored watermark
 * instead of a signature. Keyring and watermarks share one mutex, which the small accessors
 * release before they return. RefreshSource raises a watermark; FetchAuthorization only reads it.
 */
#include "gamehost/adapter/distribution/refresh_client.h"

#include "base/json/bind.h"

namespace qb::gamehost::distribution {

namespace {

// The prefixes end in a slash because the escaped identifier is appended directly; a source path
// then also gains "/revisions/" and the number.
constexpr std::string_view kSourcesPath = "/game-host/v1/distribution/v2/sources/";
constexpr std::string_view kReleasesPath = "/game-host/v1/distribution/v2/releases/";
constexpr std::string_view kToolsPath = "/game-host/v1/distribution/v2/tools/";
constexpr std::string_view kAuthorizationsPath = "/game-host/v1/distribution/v2/authorizations/";
constexpr std::string_view kBootstrapBindingsPath = "/game-host/v1/distribution/v2/steamcmd/bootstrap-bindings/";

// What the body handler returns to stop a transfer whose status says the
// body is not wanted; never leaves fetchObject.
const Error errStatusOnly = Error::New("distribution response status answered");

// One identifier as one segment of a request path. The caller's identifier
// comes from signed records, but it is checked again here and every byte
// outside the unreserved set is percent-encoded, so no identifier can add a
// segment, climb with "..", or carry a query or fragment.
Result<std::string> pathSegment(std::string_view id) {
  // "." and ".." are made of unreserved bytes, so escaping would leave them as they are; they have
  // to be refused by name. The limit counts raw bytes, so 256 escaped bytes can grow to 768
  // characters.
  if (id.empty() || id.size() > 256 || id == "." || id == "..") {
    return Fail(Errorf("%w: identifier %q cannot name a request path segment", ErrProtocol, id));
  }
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // The byte must be unsigned: a negative char would make c >> 4 a negative index into kHex.
  for (unsigned char c : id) {
    if (c < 0x20 || c == 0x7F) {
      return Fail(Errorf("%w: identifier %q cannot name a request path segment", ErrProtocol, id));
    }
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      // A slash is 0x2F: the high half gives '2', the low half 'F', and the output gains "%2F".
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

Error regression(std::int64_t revision, std::int64_t mark, std::string_view sourceID) {
  return Errorf("%w: revision %d below watermark %d for %s", ErrRevisionRegression, revision, mark, sourceID);
}

// Keeps the cause as text only (%s), so callers can match ErrProtocol but not the cause.
Error protocol(const Error& cause) { return Errorf("%w: %s", ErrProtocol, cause.Message()); }

}  // namespace

Result<std::unique_ptr<RefreshClient>> NewRefreshClient(std::string_view base,
                                                        const std::optional<http::Client>& client,
                                                        const Clock* clock) {
  if (base.empty() || !client || clock == nullptr) {
    return Fail(Error::New("distribution refresh client requires base, http client and clock"));
  }
  // The constructor is private, so std::make_unique could not call it; this function is a friend.
  return std::unique_ptr<RefreshClient>(new RefreshClient(std::string(base), *client, clock));
}

Error RefreshClient::InstallTrustMaterial(std::shared_ptr<const Keyring> keyring) {
  if (!keyring) return ErrTrustUnavailable;
  sync::MutexLock lock(mu_);
  keyring_ = std::move(keyring);
  return {};
}

std::shared_ptr<const Keyring> RefreshClient::currentKeyring() const {
  sync::MutexLock lock(mu_);
  // Hands out a shared owner, so a keyring replaced during a verification stays alive until that
  // verification ends.
  return keyring_;
}

std::int64_t RefreshClient::watermark(const std::string& sourceID) const {
  sync::MutexLock lock(mu_);
  auto it = watermarks_.find(sourceID);
  // A source without an accepted revision reads as 0, and looking it up adds no entry.
  return it == watermarks_.end() ? 0 : it->second;
}

Result<RefreshClient::fetchedObject> RefreshClient::fetchObject(const Context& ctx, const std::string& path,
                                                                std::string_view etag) const {
  http::Request request{.method = "GET", .url = base_ + path};
  if (!etag.empty()) request.headers.Set("If-None-Match", std::string(etag));
  // One byte over the budget is enough to know the body is too large.
  request.max_body_bytes = maxRefreshBodyBytes + 1;

  int status = 0;
  fetchedObject out;
  bool oversized = false;
  http::BodyHandler handler;
  handler.on_response = [&](const http::Response& res) -> Error {
    status = res.status;
    // Stored before the status check, because a 304 stops the transfer there and its tag is still
    // handed back.
    out.ETag = std::string(res.Header("ETag").value_or(""));
    if (status < 200 || status > 299) return errStatusOnly;
    return {};
  };
  handler.on_body = [&](std::string_view chunk) -> Error {
    // Checked before appending, so the body never grows past the budget; exactly 4194304 bytes
    // still pass.
    if (out.Body.size() + chunk.size() > maxRefreshBodyBytes) {
      oversized = true;
      return errStatusOnly;
    }
    out.Body.append(chunk);
    return {};
  };
  Result<http::Response> res = client_.Do(ctx, request, handler);
  // This must come first. A 200 stopped for size also ends with errStatusOnly, so the checks below
  // would let it through and return the truncated body as a success.
  if (oversized || (!res && Is(res.error(), http::ErrBodyTooLarge))) return Fail(Errorf("%w: response exceeds the size budget", ErrProtocol));
  if (!res && res.error() != errStatusOnly) {
    if (Is(res.error(), http::ErrInvalidRequest)) return Fail(protocol(res.error()));
    // A failure while the body is being read means the server had begun to answer, so it counts as
    // a bad response; other transport failures count as trust being unavailable.
    const http::Failure* failure = As<http::Failure>(res.error());
    if (failure != nullptr && failure->phase == http::Phase::kResponseBody) return Fail(protocol(res.error()));
    return Fail(Errorf("%w: %s", ErrTrustUnavailable, res.error().Message()));
  }
  // Taken even when no tag was sent, so callers must cope with an empty body: fetchCached needs
  // cached bytes, and FetchAuthorization fails to decode it.
  if (status == 304) {
    out.Body.clear();
    out.NotModified = true;
    return out;
  }
  if (status == 404) return Fail(ErrObjectNotFound);
  if (status == 503) return Fail(ErrTrustUnavailable);
  if (status < 200 || status > 299) return Fail(Errorf("%w: http %d", ErrProtocol, status));
  return out;
}

Result<RefreshClient::fetchedObject> RefreshClient::fetchCached(const Context& ctx, const std::string& path,
                                                                std::string_view cachedBytes,
                                                                std::string_view cachedETag) const {
  fetchedObject fetched = QB_TRY(fetchObject(ctx, path, cachedETag));
  if (fetched.NotModified) {
    if (cachedBytes.empty()) return Fail(Errorf("%w: 304 without cached bytes", ErrProtocol));
    // Only the body is replaced. The tag stays the one the 304 carried, not cachedETag.
    fetched.Body = std::string(cachedBytes);
  }
  return fetched;
}

template <class T, class Verify>
Result<Refreshed<T>> RefreshClient::refreshVerified(const Context& ctx, const std::string& path,
                                                    std::string_view cachedBytes, std::string_view cachedETag,
                                                    Verify verify) const {
  fetchedObject fetched = QB_TRY(fetchCached(ctx, path, cachedBytes, cachedETag));
  // Read after the transfer, so a keyring installed while the request was running is the one used.
  const std::shared_ptr<const Keyring> keyring = currentKeyring();
  Result<SignedRecord<T>> verified = verify(fetched.Body, keyring.get(), clock_->Now());
  if (!verified) return Fail(Errorf("%w: %s", ErrTrustUnavailable, verified.error().Message()));
  return Refreshed<T>{std::move(verified->Record), std::move(fetched.Body), std::move(fetched.ETag)};
}

// Repeats RefreshSource's early comparison under the lock, since another thread may have moved the
// mark during the request. If revision 7 was requested and 8 was accepted meanwhile, the call for
// 7 fails here. An equal revision passes.
Error RefreshClient::advanceWatermark(const std::string& sourceID, std::int64_t revision) {
  sync::MutexLock lock(mu_);
  std::int64_t& mark = watermarks_[sourceID];
  if (revision < mark) return regression(revision, mark, sourceID);
  mark = revision;
  return {};
}

Result<Refreshed<SourcePolicyV2>> RefreshClient::RefreshSource(const Context& ctx, std::string_view sourceID,
                                                               std::int64_t revision, std::string_view cachedBytes,
                                                               std::string_view cachedETag) {
  const std::string source(sourceID);
  if (const std::int64_t mark = watermark(source); revision < mark) return Fail(regression(revision, mark, source));
  const std::string segment = QB_TRY(pathSegment(source));
  Refreshed<SourcePolicyV2> out = QB_TRY(refreshVerified<SourcePolicyV2>(
      ctx, std::string(kSourcesPath) + segment + "/revisions/" + std::to_string(revision), cachedBytes, cachedETag,
      VerifySourcePolicy));
  // Must precede the watermark update: if a policy of revision 7 served under revision 8 raised
  // the mark to 8, later requests for 7 would be refused.
  if (out.Record.SourceID != sourceID || out.Record.Revision != revision) {
    return Fail(Errorf("%w: source identity or revision disagrees", ErrProtocol));
  }
  QB_CHECK(advanceWatermark(source, revision));
  return out;
}

Result<Refreshed<GameReleaseV1>> RefreshClient::RefreshRelease(const Context& ctx, std::string_view releaseID,
                                                               std::string_view cachedBytes,
                                                               std::string_view cachedETag) {
  const std::string segment = QB_TRY(pathSegment(releaseID));
  Refreshed<GameReleaseV1> out = QB_TRY(refreshVerified<GameReleaseV1>(
      ctx, std::string(kReleasesPath) + segment, cachedBytes, cachedETag, VerifyGameRelease));
  // A valid signature shows who signed the record, not that it is the release asked for.
  if (out.Record.ReleaseID != releaseID) return Fail(Errorf("%w: release identity disagrees", ErrProtocol));
  return out;
}

Result<Refreshed<ToolPackageV1>> RefreshClient::RefreshToolPackage(const Context& ctx, std::string_view packageID,
                                                                   std::string_view cachedBytes,
                                                                   std::string_view cachedETag) {
  const std::string segment = QB_TRY(pathSegment(packageID));
  Refreshed<ToolPackageV1> out = QB_TRY(refreshVerified<ToolPackageV1>(
      ctx, std::string(kToolsPath) + segment, cachedBytes, cachedETag, VerifyToolPackage));
  if (out.Record.PackageID != packageID) return Fail(Errorf("%w: package identity disagrees", ErrProtocol));
  return out;
}

std::pair<AuthorizationProjection, Error> RefreshClient::FetchAuthorization(const Context& ctx,
                                                                            std::string_view releaseID) {
  Result<std::string> segment = pathSegment(releaseID);
  if (!segment) return {{}, segment.error()};
  Result<fetchedObject> fetched = fetchObject(ctx, std::string(kAuthorizationsPath) + *segment, "");
  if (!fetched) return {{}, fetched.error()};
  if (!fetched->ETag.empty()) return {{}, Errorf("%w: authorization must not carry an ETag", ErrProtocol)};
  // Lenient decoding lets the service add fields this struct does not know.
  Result<AuthorizationProjection> projection =
      json::Unmarshal<AuthorizationProjection>(fetched->Body, json::DecodeOptions::Lenient());
  if (!projection) return {{}, Errorf("%w: authorization projection is invalid", ErrProtocol)};
  // The mark is looked up by the source the projection itself names, and it is not raised here,
  // because the projection is unsigned.
  const std::int64_t mark = watermark(projection->SourceID);
  if (projection->CurrentRevision < mark) {
    return {{}, Errorf("%w: authorization revision %d below watermark %d", ErrProtocol, projection->CurrentRevision,
                       mark)};
  }
  // Reached only after the revision check, so an outdated projection is reported as ErrProtocol
  // and not as a denial.
  if (!projection->Allowed()) return {std::move(*projection), ErrAuthorizationDenied};
  return {std::move(*projection), Error()};
}

Result<Refreshed<SteamBootstrapBindingV1>> RefreshClient::RefreshSteamBootstrapBinding(
    const Context& ctx, std::string_view operationID) {
  // A 304 is not special here: its empty body fails the verification.
  const std::string segment = QB_TRY(pathSegment(operationID));
  fetchedObject fetched = QB_TRY(fetchObject(ctx, std::string(kBootstrapBindingsPath) + segment, ""));
  const std::shared_ptr<const Keyring> keyring = currentKeyring();
  SignedRecord<SteamBootstrapBindingV1> verified =
      QB_TRY(VerifySteamBootstrapBinding(fetched.Body, keyring.get(), clock_->Now()));
  if (verified.Record.OperationID != operationID) return Fail(ErrProtocol);
  // The tag is left empty even if the response carried one, as this method has no cached form.
  return Refreshed<SteamBootstrapBindingV1>{std::move(verified.Record), std::move(fetched.Body), {}};
}

}  // namespace qb::gamehost::distribution
