#include "desktop/service/relay/relay_admission_client.h"

#include <algorithm>
#include <array>
#include <set>
#include <utility>

#include "base/json/bind.h"
#include "base/json/reader.h"
#include "base/time/format.h"
#include "base/wire/wire.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/networksnapshot/network_snapshot_policy.h"

namespace qb::desktop::service {

QB_JSON_FIELDS(relayPeerIdentity, field("kind", &relayPeerIdentity::Kind), field("id", &relayPeerIdentity::ID));

QB_JSON_FIELDS(relayAdmissionStatus, field("admission_id", &relayAdmissionStatus::AdmissionID),
               field("room_id", &relayAdmissionStatus::RoomID),
               field("attempt_id", &relayAdmissionStatus::AttemptID), field("peer", &relayAdmissionStatus::Peer),
               field("state", &relayAdmissionStatus::State), field("reason", &relayAdmissionStatus::Reason),
               field("retry_after_ms", &relayAdmissionStatus::RetryAfterMS),
               field("schedule_epoch", &relayAdmissionStatus::ScheduleEpoch),
               field("relay_id", &relayAdmissionStatus::RelayID),
               field("expires_at", &relayAdmissionStatus::ExpiresAt),
               field("resource_version", &relayAdmissionStatus::ResourceVersion),
               field("policy_revision", &relayAdmissionStatus::PolicyRevision));

namespace {

// Request bodies: members in ascending byte order of their keys.
struct createBody {
  std::string attempt_id;
  std::uint64_t config_version = 0;
  std::uint64_t network_key_revision = 0;
  relayPeerIdentity peer;
  std::string room_id;
  std::uint64_t session_generation = 0;
};
QB_JSON_FIELDS(createBody, field("attempt_id", &createBody::attempt_id),
               field("config_version", &createBody::config_version),
               field("network_key_revision", &createBody::network_key_revision), field("peer", &createBody::peer),
               field("room_id", &createBody::room_id), field("session_generation", &createBody::session_generation));

struct renewBody {
  std::string attempt_id;
  std::uint64_t config_version = 0;
  std::uint64_t expected_resource_version = 0;
  std::uint64_t network_key_revision = 0;
  std::uint64_t session_generation = 0;
};
QB_JSON_FIELDS(renewBody, field("attempt_id", &renewBody::attempt_id),
               field("config_version", &renewBody::config_version),
               field("expected_resource_version", &renewBody::expected_resource_version),
               field("network_key_revision", &renewBody::network_key_revision),
               field("session_generation", &renewBody::session_generation));

struct releaseBody {
  std::string attempt_id;
};
QB_JSON_FIELDS(releaseBody, field("attempt_id", &releaseBody::attempt_id));

constexpr std::array<std::string_view, 8> kDenialReasons = {
    "PEER_OFFLINE",      "FREE_RELAY_BUSY",    "CAPACITY_UNKNOWN",    "NO_OFFICIAL_RELAY",
    "RELAY_UNAVAILABLE", "ROOM_UNAUTHORIZED", "POLICY_SYNC_TIMEOUT", "CLIENT_UPGRADE_REQUIRED"};

bool terminalState(std::string_view state) {
  return state == kAdmissionExpired || state == kAdmissionRevoked || state == kAdmissionReleased;
}

// ---- shape walk over the raw answer, token by token

class admissionShapeWalker {
 public:
  explicit admissionShapeWalker(std::string_view text) : text_(text) {}

  Error Run() {
    QB_CHECK(walk(0));
    skipSpace();
    if (pos_ != text_.size()) return Error::New("relay admission JSON has trailing content");
    return {};
  }

 private:
  void skipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r')) {
      ++pos_;
    }
  }
  bool atEnd() const { return pos_ >= text_.size(); }

  Error tokenError() const {
    return Error::New("relay admission JSON: invalid token at offset " + std::to_string(pos_));
  }

  // One string token; its decoded text.
  Result<std::string> readString() {
    const std::size_t begin = pos_;
    ++pos_;
    while (pos_ < text_.size() && text_[pos_] != '"') {
      if (text_[pos_] == '\\') ++pos_;
      ++pos_;
    }
    if (pos_ >= text_.size()) return Fail(tokenError());
    ++pos_;
    auto value = json::Parse(text_.substr(begin, pos_ - begin));
    if (!value) return Fail(value.error());
    return value->string_value();
  }

  // A number or literal: read up to the next delimiter and let the reader
  // judge it.
  Error readScalar() {
    const std::size_t begin = pos_;
    while (pos_ < text_.size() && std::string_view(" \t\r\n,:{}[]\"").find(text_[pos_]) == std::string_view::npos) {
      ++pos_;
    }
    if (pos_ == begin) return tokenError();
    auto value = json::Parse(text_.substr(begin, pos_ - begin));
    if (!value) return value.error();
    return {};
  }

  Error walk(int depth) {
    skipSpace();
    if (atEnd()) return tokenError();
    if (depth > 4) return Error::New("relay admission JSON depth exceeded");
    const char c = text_[pos_];
    if (c == '"') {
      auto s = readString();
      if (!s) return s.error();
      return {};
    }
    if (c == '{') {
      ++pos_;
      return walkObject(depth);
    }
    if (c == '[' || c == ']' || c == '}' || c == ',' || c == ':') {
      return Error::New("relay admission JSON contains an unexpected collection");
    }
    return readScalar();
  }

  Error walkObject(int depth) {
    std::set<std::string> keys;
    bool first = true;
    for (;;) {
      skipSpace();
      if (atEnd() || text_[pos_] == '}' || text_[pos_] == ']') {
        if (!atEnd() && text_[pos_] == '}') {
          ++pos_;
          return {};
        }
        return Error::New("relay admission JSON object is incomplete");
      }
      if (!first) {
        if (text_[pos_] != ',') return tokenError();
        ++pos_;
        skipSpace();
      }
      first = false;
      if (atEnd() || text_[pos_] != '"') return Error::New("relay admission JSON contains a duplicate key");
      auto key = readString();
      if (!key) return key.error();
      if (!keys.insert(*key).second) return Error::New("relay admission JSON contains a duplicate key");
      skipSpace();
      if (atEnd() || text_[pos_] != ':') return tokenError();
      ++pos_;
      QB_CHECK(walk(depth + 1));
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
};

std::string admissionPath(std::string_view admissionID) {
  return std::string(kRelayAdmissionsPath) + "/" + std::string(admissionID);
}

}  // namespace

bool validRelayDenialReason(std::string_view reason) {
  return std::find(kDenialReasons.begin(), kDenialReasons.end(), reason) != kDenialReasons.end();
}

Error uniqueAdmissionResponseJSON(std::string_view body) { return admissionShapeWalker(body).Run(); }

Result<relayAdmissionStatus> decodeRelayAdmissionStatus(std::string_view body) {
  QB_CHECK(uniqueAdmissionResponseJSON(body));
  return json::Unmarshal<relayAdmissionStatus>(body, json::DecodeOptions::Strict());
}

Error validateRelayAdmissionStatus(const relayAdmissionStatus& status, const relayAdmissionCommand& command) {
  const bool identityValid =
      validCanonicalUUID(status.AdmissionID) && status.RoomID == command.snapshot.RoomID &&
      status.AttemptID == command.attemptID && status.Peer == command.peer && status.ResourceVersion >= 1 &&
      status.ResourceVersion <= kRelayAdmissionMaxInteger && status.PolicyRevision <= kRelayAdmissionMaxInteger &&
      status.RetryAfterMS <= 30000 &&
      (!status.ScheduleEpoch || *status.ScheduleEpoch <= kRelayAdmissionMaxInteger) &&
      (!status.RelayID || validCanonicalUUID(*status.RelayID)) &&
      (command.admissionID.empty() || status.AdmissionID == command.admissionID);
  if (!identityValid) return Error::New("relay admission response identity or version is invalid");

  if (status.State == kAdmissionActive || status.State == kAdmissionPreparing) {
    if (status.Reason) return Error::New("successful relay admission has a reason");
  } else if (status.State == kAdmissionDenied) {
    if (!status.Reason || !validRelayDenialReason(*status.Reason)) {
      return Error::New("relay admission denial has an invalid reason");
    }
  } else if (!terminalState(status.State)) {
    return Error::New("relay admission response has an invalid state");
  }

  if (status.State == kAdmissionActive &&
      (!status.ScheduleEpoch || *status.ScheduleEpoch == 0 || !status.RelayID || !status.ExpiresAt ||
       status.PolicyRevision == 0)) {
    return Error::New("active relay admission is incomplete");
  }
  return {};
}

Result<relayAdmissionStatus> relayAdmission(DeviceAPIClient& api, const Context& ctx, std::string_view bearer,
                                            const relayAdmissionCommand& command) {
  const std::string_view op = command.operation;
  if (op != kRelayOpCreate && op != kRelayOpGet && op != kRelayOpRenew && op != kRelayOpRelease) {
    return Fail(Error::New("invalid relay admission operation"));
  }
  if (op != kRelayOpCreate && !validCanonicalUUID(command.admissionID)) {
    return Fail(Error::New("invalid relay admission identifier"));
  }

  const SignedNetworkSnapshot& snapshot = command.snapshot;
  http::Request request;
  if (op == kRelayOpCreate) {
    request.method = "POST";
    request.url = api.BaseURL() + std::string(kRelayAdmissionsPath);
    request.body = QB_TRY(json::Marshal(createBody{.attempt_id = command.attemptID,
                                                   .config_version = snapshot.ConfigVersion,
                                                   .network_key_revision = snapshot.NetworkKeyRevision,
                                                   .peer = command.peer,
                                                   .room_id = snapshot.RoomID,
                                                   .session_generation = snapshot.SessionGeneration}));
  } else if (op == kRelayOpGet) {
    request.method = "GET";
    request.url = api.BaseURL() + admissionPath(command.admissionID);
  } else if (op == kRelayOpRenew) {
    request.method = "POST";
    request.url = api.BaseURL() + admissionPath(command.admissionID) + "/renew";
    request.body = QB_TRY(json::Marshal(renewBody{.attempt_id = command.attemptID,
                                                  .config_version = snapshot.ConfigVersion,
                                                  .expected_resource_version = command.version,
                                                  .network_key_revision = snapshot.NetworkKeyRevision,
                                                  .session_generation = snapshot.SessionGeneration}));
  } else {
    request.method = "DELETE";
    request.url = api.BaseURL() + admissionPath(command.admissionID);
    request.body = QB_TRY(json::Marshal(releaseBody{.attempt_id = command.attemptID}));
  }
  setDeviceBearer(request, bearer);
  request.headers.Set("Content-Type", "application/json");
  if (op != kRelayOpGet) request.headers.Set("Idempotency-Key", command.idempotencyKey);

  const Time started = api.clock().Now();
  auto response = api.doDeviceRequest(ctx, request, kRelayAdmissionResponseLimit + 1);
  request.headers.Wipe();  // the bearer token goes with the request
  if (!response) return Fail(response.error());
  if (response->readError) return Fail(response->readError);
  if (response->body.size() > kRelayAdmissionResponseLimit) {
    return Fail(Error::New("relay admission response exceeds limit"));
  }
  const bool accepted = response->status == 200 || (op == kRelayOpCreate && response->status == 202);
  if (!accepted) return Fail(api.responseError(*response, &response->body));

  auto status = decodeRelayAdmissionStatus(response->body);
  if (!status) return Fail(status.error());
  QB_CHECK(validateRelayAdmissionStatus(*status, command));

  auto date = ParseHTTPDate(response->headers.Get("Date").value_or(""));
  if (!date) return Fail(Wrap(date.error(), "relay admission service time: %w"));
  if (status->ExpiresAt) {
    status->remaining = relayAdmissionRemaining(*status->ExpiresAt, *date, SaturatingSub(api.clock().Now(), started));
  }
  return std::move(*status);
}

Duration relayAdmissionRemaining(Time expiresAt, Time serviceDate, Duration elapsed) {
  const Time upper = httpDateBounds(serviceDate).second;
  return std::max(Duration::zero(),
                  SaturatingSub(SaturatingSub(expiresAt, upper), std::max(Duration::zero(), elapsed)));
}

Result<relayAdmissionNotice> unmarshalRelayAdmissionNotice(encoding::ByteView data) {
  static constexpr std::array<wire::WireType, 8> kNoticeTypes = {
      wire::WireType::Bytes,  wire::WireType::Bytes,  wire::WireType::Bytes,  wire::WireType::Bytes,
      wire::WireType::Bytes,  wire::WireType::Varint, wire::WireType::Varint, wire::WireType::Varint};
  auto v = QB_TRY(decodeSnapshotPolicyMessage(data, kNoticeTypes));
  auto text = [](const snapshotPolicyValue& f) { return std::string(f.bytes.begin(), f.bytes.end()); };
  relayAdmissionNotice notice{.roomID = text(v[1]),
                              .attemptID = text(v[2]),
                              .admissionID = text(v[3]),
                              .state = text(v[4]),
                              .reason = text(v[5]),
                              .version = v[6].varint,
                              .policyRevision = v[7].varint};
  if (v[8].present) notice.epoch = v[8].varint;

  if (!validCanonicalUUID(notice.roomID) || !validCanonicalUUID(notice.attemptID) ||
      !validCanonicalUUID(notice.admissionID) || notice.version < 1 || notice.version > kRelayAdmissionMaxInteger ||
      notice.policyRevision > kRelayAdmissionMaxInteger ||
      (notice.epoch && *notice.epoch > kRelayAdmissionMaxInteger)) {
    return Fail(Error::New("invalid admission notice identity or version"));
  }
  if (notice.state == kAdmissionActive || notice.state == kAdmissionPreparing) {
    if (!notice.reason.empty()) return Fail(Error::New("invalid successful admission reason"));
  } else if (notice.state == kAdmissionDenied) {
    if (!validRelayDenialReason(notice.reason)) return Fail(Error::New("invalid admission denial reason"));
  } else if (!terminalState(notice.state)) {
    return Fail(Error::New("invalid admission notice state"));
  }
  return notice;
}

}  // namespace qb::desktop::service
