/*
 * Downloads a room's signed snapshot, then the manifest entry of the key that signed it. Fetch and
 * FetchAtVersion both run through fetch, which loads the device's private key, authenticates, and
 * sends its GETs under one session's bearer token. The order is fixed, because the key request
 * needs the key id decoded from the snapshot. getProtobufWithCapabilities checks the HTTP side of
 * an answer, and fetchSnapshotPayload adds a single retry without the version. The first failing
 * step ends the fetch and leaves the bundle empty.
 */
#include "desktop/service/networksnapshot/snapshot_fetcher.h"

#include <algorithm>

#include "base/time/format.h"

namespace qb::desktop::service {

namespace {

// The payload of a snapshot request and whether it was the versioned one
// that the service answered.
struct snapshotPayload {
  deviceProtobufAnswer answer;
  bool exact = false;
  // Unset on success; when it is set, answer holds only its defaults.
  Error err;
};

bool hasResponseCode(const Error& err, std::string_view code) {
  // Null for failures of another type, such as a failed send, so those match no code.
  const auto* failure = As<deviceAPIResponseError>(err);
  return failure != nullptr && failure->code == code;
}

snapshotPayload fetchSnapshotPayload(DeviceAPIClient& api, const Context& ctx, std::string_view roomID,
                                     std::string_view bearer, std::optional<std::uint64_t> expected) {
  deviceQuery query = {{"room_id", std::string(roomID)}};
  if (expected) query.emplace_back("expected_config_version", std::to_string(*expected));
  auto answer = getProtobufWithCapabilities(api, ctx, kNetworkSnapshotCurrentPath, query, bearer,
                                            kNetworkSnapshotCapabilities);
  // Without an expected version the first request was already the plain one, so repeating it would
  // gain nothing. Other error codes are final.
  if (!answer && expected && hasResponseCode(answer.error(), "VALIDATION_FAILED")) {
    // A service that does not know the versioned request: take the current
    // snapshot and let the caller compare its version.
    auto plain = getProtobufWithCapabilities(api, ctx, kNetworkSnapshotCurrentPath,
                                             {{"room_id", std::string(roomID)}}, bearer, kNetworkSnapshotCapabilities);
    if (!plain) return {.exact = false, .err = plain.error()};
    return {.answer = std::move(*plain), .exact = false};
  }
  // Taken from the request and not from the outcome, so a versioned request refused with
  // ACTIVE_PROFILE_CHANGED still reports exact as true.
  const bool exact = expected.has_value();
  if (!answer) return {.exact = exact, .err = answer.error()};
  return {.answer = std::move(*answer), .exact = exact};
}

bool unreservedQueryByte(unsigned char c) {
  // Spelled-out ASCII ranges keep the result independent of the locale, which isalnum would not.
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

void appendQueryEscaped(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // The bytes must be unsigned: a negative char shifted right would index kHex below zero. The two
  // bytes of é, C3 and A9, become %C3%A9, since 0xC3 >> 4 is 12 ('C') and 0xC3 & 0x0f is 3.
  for (unsigned char c : text) {
    if (unreservedQueryByte(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0f]);
    }
  }
}

}  // namespace

std::string encodeDeviceQuery(deviceQuery query) {
  // Sorts the function's own copy. Stability keeps pairs with equal keys in the order they were
  // given.
  std::stable_sort(query.begin(), query.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::string out;
  for (const auto& [key, value] : query) {
    // Each pair writes at least its '=', so out is empty only before the first pair, even if a key
    // is empty.
    if (!out.empty()) out.push_back('&');
    appendQueryEscaped(out, key);
    out.push_back('=');
    appendQueryEscaped(out, value);
  }
  return out;
}

Result<deviceProtobufAnswer> getProtobufWithCapabilities(DeviceAPIClient& api, const Context& ctx,
                                                         std::string_view path, deviceQuery query,
                                                         std::string_view bearer,
                                                         const std::vector<std::string>& capabilities) {
  // The path is appended as it is, so it must bring its own leading slash, as both path constants
  // do.
  http::Request request{.method = "GET", .url = api.BaseURL() + std::string(path)};
  const std::string encoded = encodeDeviceQuery(std::move(query));
  if (!encoded.empty()) request.url += "?" + encoded;
  request.headers.Set("Accept", "application/x-protobuf");
  setDeviceBearer(request, bearer);
  // With no capabilities the header is left out entirely, not sent empty; the signing key request
  // relies on this.
  if (!capabilities.empty()) {
    std::string joined;
    for (const auto& name : capabilities) {
      if (!joined.empty()) joined.push_back(',');
      joined += name;
    }
    request.headers.Set("X-QuillBrook-Capabilities", joined);
  }
  // The extra byte lets the size check below tell a body of exactly 1048576 bytes from a longer
  // one.
  auto response = api.doDeviceRequest(ctx, request, kDeviceAPIProtobufLimit + 1);
  request.headers.Wipe();  // the bearer token goes with the request
  if (!response) return Fail(Wrap(response.error(), "send device API request: %w"));

  if (response->status < 200 || response->status > 299) {
    // Only the first 32 KiB and one byte count; a longer body gives no code.
    const bool over = response->body.size() > kDeviceAPIErrorBodyLimit;
    if (response->readError && response->body.size() <= kDeviceAPIErrorBodyLimit + 1) {
      return Fail(Wrap(response->readError, "read device API error response: %w"));
    }
    // Without the body the error has no code, so hasResponseCode matches nothing and an oversized
    // refusal never triggers the retry without a version.
    return Fail(api.responseError(*response, over ? nullptr : &response->body));
  }
  // An exact match: a missing header reads as "" and fails, and so does the right type with a
  // parameter after it.
  if (response->headers.Get("Content-Type").value_or("") != "application/x-protobuf") {
    return Fail(Error::New("device API returned an unexpected content type"));
  }
  auto date = ParseHTTPDate(response->headers.Get("Date").value_or(""));
  if (!date) return Fail(Error::New("device API response is missing a valid service time"));
  // Checked before the size, because a body cut off by a read error could still have an acceptable
  // length.
  if (response->readError) return Fail(Wrap(response->readError, "read device API response: %w"));
  if (response->body.empty() || response->body.size() > kDeviceAPIProtobufLimit) {
    return Fail(Error::New("device API protobuf response is outside size limits"));
  }
  return deviceProtobufAnswer{.body = encoding::Bytes(response->body.begin(), response->body.end()),
                              .serverTime = *date};
}

Result<std::shared_ptr<DeviceSnapshotFetcher>> NewDeviceSnapshotFetcher(
    std::shared_ptr<DeviceAPIClient> api, std::shared_ptr<DeviceIdentityManager> identities) {
  // Checking here lets the fetch methods dereference both pointers without looking again.
  if (!api || !identities) return Fail(Error::New("snapshot API and identity manager are required"));
  return std::make_shared<DeviceSnapshotFetcher>(std::move(api), std::move(identities));
}

Result<SnapshotBundle> DeviceSnapshotFetcher::Fetch(const Context& ctx, const DeviceIdentity& identity,
                                                    std::string_view roomID) {
  // No expected version means a single plain request, so Exact would always be false and is
  // dropped.
  VersionedSnapshotFetch fetched = fetch(ctx, identity, roomID, std::nullopt);
  if (fetched.Err) return Fail(fetched.Err);
  return std::move(fetched.Bundle);
}

VersionedSnapshotFetch DeviceSnapshotFetcher::FetchAtVersion(const Context& ctx, const DeviceIdentity& identity,
                                                             std::string_view roomID,
                                                             std::uint64_t expectedConfigVersion) {
  // Answered before the key is loaded, with the same error a caller gets when the service reports
  // a changed profile.
  if (expectedConfigVersion == 0) return {.Exact = false, .Err = ErrActiveProfileChanged};
  return fetch(ctx, identity, roomID, expectedConfigVersion);
}

VersionedSnapshotFetch DeviceSnapshotFetcher::fetch(const Context& ctx, const DeviceIdentity& identity,
                                                    std::string_view roomID, std::optional<std::uint64_t> expected) {
  DevicePrivateKey key = identities_->LoadAuthenticationPrivateKey(ctx, identity.ProfileID);
  if (key.Err) return {.Err = key.Err};
  // The caller read the identity earlier; a re-enrolment or credential
  // rotation since then means it no longer speaks for this device.
  if (key.Identity.DeviceID != identity.DeviceID || key.Identity.CredentialEpoch != identity.CredentialEpoch) {
    return {.Err = ErrIdentityAuthorization};
  }
  auto session = api_->AuthenticateDevice(ctx, key.Key.view(), identity);
  if (!session) return {.Err = session.error()};

  snapshotPayload payload = fetchSnapshotPayload(*api_, ctx, roomID, session->Bearer(), expected);
  if (payload.err) {
    // Replaces the service's typed error with the shared sentinel, so callers compare one value;
    // the HTTP status is not carried along. Other errors pass through unchanged.
    if (hasResponseCode(payload.err, "ACTIVE_PROFILE_CHANGED")) {
      return {.Exact = payload.exact, .Err = ErrActiveProfileChanged};
    }
    return {.Exact = payload.exact, .Err = payload.err};
  }
  auto snapshot = unmarshalSignedNetworkSnapshot(payload.answer.body);
  if (!snapshot) return {.Exact = payload.exact, .Err = snapshot.error()};

  auto keys = getProtobufWithCapabilities(*api_, ctx, kSigningKeysPath, {{"key_id", snapshot->SigningKeyID}},
                                          session->Bearer(), {});
  if (!keys) return {.Exact = payload.exact, .Err = keys.error()};
  auto signingKey = unmarshalSnapshotSigningKeyManifest(keys->body, snapshot->SigningKeyID);
  if (!signingKey) return {.Exact = payload.exact, .Err = signingKey.error()};

  // The difference is signed and both bounds are inclusive: a key answer dated 12:05:00 against a
  // snapshot answer of 12:00:00 gives 300 s and passes, while 12:05:01 fails.
  const Duration skew = keys->serverTime - payload.answer.serverTime;
  if (skew < -kSnapshotServiceTimeSkew || skew > kSnapshotServiceTimeSkew) {
    return {.Exact = payload.exact, .Err = Errorf("%w: inconsistent service time", ErrSnapshotInvalid)};
  }
  // ServerTime is the Date of the snapshot answer; the key answer's Date serves only for the skew
  // check.
  return {.Bundle = {.Snapshot = std::move(*snapshot),
                     .SigningKey = std::move(*signingKey),
                     .ServerTime = payload.answer.serverTime},
          .Exact = payload.exact};
}

}  // namespace qb::desktop::service
