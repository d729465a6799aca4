/*
 * Sends the start, event and recovery exchanges of native applications to the control endpoint and
 * checks the records they carry. A request is encoded, measured and validated before it is posted;
 * an answer is decoded into a fresh value, validated, and then compared with what was asked, so a
 * well-formed answer to something else is still refused. Validation reports through an error that
 * is true on failure, which is why passing checks read as negations. An application starts at
 * sequence 0 in the begin answer, and its first event carries 1. The functions keep no state
 * between calls.
 */
#include "modmanager/hostcontrol/native.h"

#include <algorithm>
#include <set>

#include "base/time/format.h"
#include "modmanager/providers/read_model.h"
#include "modmanager/signing/canonical_json.h"

namespace qb::modmanager::hostcontrol {
namespace {

// Shared by events and acknowledgements, so a state added here is accepted in both; an event also
// needs a row in kKindRules that leads to it.
constexpr std::string_view kNativeStates[] = {"PENDING",         "APPLYING",        "APPLIED",
                                              "FAILED_UNCHANGED", "FAILED_RESTORED", "RECOVERY_REQUIRED"};
constexpr std::string_view kDeploymentResults[] = {"VERIFIED", "PRESERVED_DISABLED", "NOT_DEPLOYED_DISABLED",
                                                   "REMOVED", "UNKNOWN"};
constexpr std::string_view kLoadStates[] = {"NOT_CHECKED", "LOADED", "FAILED", "UNKNOWN"};

// The array is taken by reference so that its length is deduced and the end of the search follows
// the table. The match is exact, including case.
template <std::size_t N>
bool oneOf(std::string_view text, const std::string_view (&values)[N]) {
  return std::ranges::find(values, text) != std::end(values);
}

// False for zero and also for a value that Uint64 cannot convert, so callers need no separate
// validity check.
bool nonZero(const domain::Decimal& d) {
  Result<std::uint64_t> v = d.Uint64();
  return v && *v != 0;
}

// An absent value passes; a present one must pass its own check. Callers that need the value to be
// there must test for that themselves.
bool optionalDigest(const std::optional<domain::Digest>& d) { return !d || !d->Validate(); }

bool optionalVersion(const std::optional<domain::InstalledVersion>& v) { return !v || !v->Validate(); }

bool optionalError(const std::optional<domain::ModError>& e) { return !e || !e->Validate(); }

// The rules each kind of event sets for its state, error and run.
struct KindRule {
  std::string_view kind;
  std::string_view state;
  bool error;                  // an error present (else null)
  std::optional<bool> run;     // run_generation present, null, or either
  bool digests = false;        // snapshot and inventory present
  bool first = false;          // event_seq "1"
};
// Fields left out of a row keep their defaults. The RECOVERY_NEEDED row, for example, demands an
// error, accepts the event with or without a run generation, and does not insist on digests or on
// sequence 1.
constexpr KindRule kKindRules[] = {
    {"START_INTENT", "APPLYING", false, false, false, true},
    {"PROCESS_BOUND", "APPLYING", false, true},
    {"APPLY_VERIFIED", "APPLIED", false, true, true},
    {"ABORT_UNCHANGED", "FAILED_UNCHANGED", true, false},
    {"RESTORE_COMPLETED", "FAILED_RESTORED", true, std::nullopt, true},
    {"RECOVERY_NEEDED", "RECOVERY_REQUIRED", true, std::nullopt},
    {"STOP_OBSERVED", "APPLIED", false, true},
};

// The closing Z is tested apart from the parse because RFC 3339 also allows numeric offsets:
// 2024-01-01T00:00:00Z has exactly 20 characters and passes, while the same instant written with
// +00:00 is refused.
bool utcTime(std::string_view text) {
  return text.size() >= 20 && text.size() <= 40 && text.ends_with('Z') && ParseRFC3339(text).has_value();
}

// A body that is one strictly decodable value of T passing T's checks.
template <class T>
Error decodeChecked(std::string_view body, T& out) {
  // Decoding into a local value keeps the caller's object untouched when decoding or validation
  // fails halfway.
  T fresh;
  QB_CHECK(DecodeStrict(body, fresh));
  QB_CHECK(fresh.Validate());
  out = std::move(fresh);
  return {};
}

// Encodes a request, refuses it before sending when it cannot be encoded,
// is longer than maximum or fails its checks, then runs the shared exchange,
// whose answer decode reads.
template <class In, class Out>
Error nativePost(const Context& ctx, const Clock& clock, const http::Client* client, std::string_view endpoint, std::string_view path,
                 const In& input, Error (*decode)(std::string_view, Out&), Out& output, std::uint64_t maximum) {
  Result<std::string> body = json::Marshal(input);
  // An encoding failure, an oversized body and a failed check all give the same invalid-input
  // code, and none of them reaches the network. A body of exactly maximum bytes is still allowed.
  if (!body || body->size() > maximum || input.Validate()) return domain::CodeInvalidInput.AsError();
  return PostEncoded(ctx, clock, client, endpoint, path, *body, maximum,
                     [&](std::string_view answer) -> Error { return decode(answer, output); });
}

}  // namespace

// The two generations only have to be present, not nonzero. A missing inventory digest is valid,
// but one that is given must be well formed.
Error NativeBeginRequest::Validate() const {
  if (StartCommandID.Validate() || InstanceID.Validate() || !PreparedGeneration.Present() || SetSHA256.Validate() ||
      PolicySHA256.Validate() || !LastAppliedGeneration.Present() || !optionalDigest(LastInventorySHA256)) {
    return domain::ErrInvalidValue;
  }
  return {};
}

// The application ID appears both at the top level and inside the binding, and the two must agree.
// The sequence is compared as text, so only the exact form "0" is accepted.
Error NativeBeginResponse::Validate() const {
  if (ApplicationID.Validate() || !nonZero(Revision) || EventSeq.String() != "0" || Binding.Validate() ||
      Binding.ApplicationID != ApplicationID) {
    return domain::ErrInvalidValue;
  }
  return {};
}

Result<domain::Digest> NativeApplicationEvent::ComputeSHA256() const {
  // The read model's own digest, so that what this side signs off is what
  // the read-model check of the event accepts.
  std::string encoded = QB_TRY(json::Marshal(*this));
  // The digest is taken from the generic JSON value, not from the struct, hence the encode and
  // parse round trip. Changing a field after the digest was stored makes Validate refuse the event
  // until EventSHA256 is computed again.
  json::Value value = QB_TRY(json::Parse(encoded));
  return domain::Digest(QB_TRY(providers::NativeEventSHA256(value)));
}

// Runs from the cheap field checks through the packages and the rules of the kind to the two steps
// that encode the whole event. Inside this method the name Error means the member, not the type.
Error NativeApplicationEvent::Validate() const {
  auto invalid = [] { return domain::ErrInvalidValue; };
  if (ApplicationID.Validate() || !nonZero(EventSeq) || EventSHA256.Validate() || Binding.Validate() ||
      Binding.ApplicationID != ApplicationID || !oneOf(State, kNativeStates) ||
      (RunGeneration && !nonZero(*RunGeneration)) || !optionalDigest(InventorySHA256) ||
      !optionalDigest(SnapshotSHA256) || !optionalDigest(JournalSHA256) || !FileCount.Present() ||
      !ByteCount.Present() || Packages.size() > 64 || !optionalError(Error) || !utcTime(ObservedAt) ||
      !RecoveryRevision.Present()) {
    return invalid();
  }
  for (const NativePackageResult& p : Packages) {
    if (p.PackageRef.Validate() || !optionalVersion(p.PreparedVersion) || !optionalVersion(p.AppliedVersion) ||
        !oneOf(p.DeploymentResult, kDeploymentResults) || !oneOf(p.LoadState, kLoadStates) ||
        !optionalError(p.Error)) {
      return invalid();
    }
  }
  // Stays null for a kind that has no row, which refuses the event below.
  const KindRule* rule = nullptr;
  for (const KindRule& r : kKindRules) {
    if (r.kind == Kind) rule = &r;
  }
  // The row must match in both directions: APPLY_VERIFIED with an error is refused, and so is
  // ABORT_UNCHANGED without one. An unset run rule skips that comparison. START_INTENT passes only
  // with state APPLYING, no error, no run generation and sequence 1.
  if (rule == nullptr || State != rule->state || Error.has_value() != rule->error ||
      (rule->run && RunGeneration.has_value() != *rule->run) ||
      (rule->digests && (!SnapshotSHA256 || !InventorySHA256)) || (rule->first && EventSeq.String() != "1")) {
    return invalid();
  }
  // The limit applies to the encoded event, since 64 packages with long contents can exceed it
  // although each field is valid on its own.
  Result<std::string> encoded = json::Marshal(*this);
  if (!encoded || encoded->size() > kNativeEventLimit) return invalid();
  Result<domain::Digest> digest = ComputeSHA256();
  if (!digest || *digest != EventSHA256) return invalid();
  return {};
}

// Checks only the form of the acknowledgement; whether it belongs to the event that was sent is
// decided in PublishNative.
Error NativeEventAck::Validate() const {
  if (ApplicationID.Validate() || !nonZero(AcceptedEventSeq) || EventSHA256.Validate() || !nonZero(Revision) ||
      !oneOf(State, kNativeStates)) {
    return domain::ErrInvalidValue;
  }
  return {};
}

// Both feature flags must be on, and a Minor of 31 is refused even if they are.
Error NativeRecoveryAuthority::Validate() const {
  if (Binding.Validate() || Minor < 32 || Features.Validate() || !Features.Management ||
      !Features.NativeApplication || (Scope != "TEST" && Scope != "PRODUCTION") || !TrustRevision.Present()) {
    return domain::ErrInvalidValue;
  }
  return {};
}

// The read model sees the raw body first, so its error is the one returned when both steps would
// fail.
Error DecodeNativeBeginAnswer(std::string_view body, NativeBeginResponse& out) {
  QB_CHECK(providers::NewModel("ModBeginNativeApplicationResponse", body));
  return decodeChecked(body, out);
}

Error DecodeNativeEventAck(std::string_view body, NativeEventAck& out) {
  QB_CHECK(providers::NewModel("ModNativeEventAck", body));
  return decodeChecked(body, out);
}

// Has no read-model step, so the strict decoding and Validate are the whole check.
Error DecodeNativeRecoveryAuthority(std::string_view body, NativeRecoveryAuthority& out) {
  return decodeChecked(body, out);
}

Error BeginNative(const Context& ctx, const Clock& clock, const http::Client* client, std::string_view control_endpoint,
                  const NativeBeginRequest& request, NativeBeginResponse& response) {
  QB_CHECK(nativePost(ctx, clock, client, control_endpoint, kNativeBeginPath, request, DecodeNativeBeginAnswer, response,
                      kNativeBeginLimit));
  // Only fields that the binding repeats can be compared; the last applied generation and
  // inventory digest of the request are not among those checked. By now response is already filled
  // in, so callers must go by the returned error and not by its contents.
  const modwire::NativeApplicationBinding& b = response.Binding;
  if (b.StartCommandID != request.StartCommandID || b.InstanceID != request.InstanceID ||
      b.PreparedGeneration != request.PreparedGeneration || b.SetSHA256 != request.SetSHA256 ||
      b.PolicySHA256 != request.PolicySHA256) {
    return domain::CodeOperationConflict.AsError();
  }
  return {};
}

Error PublishNative(const Context& ctx, const Clock& clock, const http::Client* client, std::string_view control_endpoint,
                    const NativeApplicationEvent& event, NativeEventAck& ack) {
  QB_CHECK(nativePost(ctx, clock, client, control_endpoint, kNativeEventsPath, event, DecodeNativeEventAck, ack,
                      kNativeEventsLimit));
  // Sequence, digest and state must all match, so an acknowledgement of an earlier event of the
  // same application does not count for this one. The revision is not compared.
  if (ack.ApplicationID != event.ApplicationID || ack.AcceptedEventSeq != event.EventSeq ||
      ack.EventSHA256 != event.EventSHA256 || ack.State != event.State) {
    return domain::CodeOperationConflict.AsError();
  }
  return {};
}

Result<NativeRecoveryAuthority> LookupNativeRecovery(const Context& ctx, const Clock& clock, const http::Client* client,
                                                     std::string_view control_endpoint, const domain::ID& command) {
  auto unavailable = [] { return std::unexpected(domain::CodeNodeUnavailable.AsError()); };
  std::optional<std::string> target =
      ControlTarget(control_endpoint, std::string(kModCommandsPath) + command.String() + "/native-recovery");
  // Checked before any request goes out: a bad command ID, a missing client and an unusable
  // endpoint give the same capability error.
  if (command.Validate() || client == nullptr || !target) {
    return std::unexpected(domain::CodeCapabilityUnavailable.AsError());
  }
  auto [request_ctx, cancel] = WithTimeout(ctx, kExchangeDeadline, clock);
  http::Request get{.method = "GET", .url = *target, .max_body_bytes = kNativeRecoveryLimit};
  Result<http::Response> sent = client->Do(request_ctx, get);
  // Read before cancel, because cancelling ends the context too and every failed request would
  // then look like a timeout or a cancelled caller.
  Error ended = request_ctx.Err();
  cancel();
  bool overflow = false;
  if (!sent) {
    const http::Failure* failure = As<http::Failure>(sent.error());
    if (ended) return std::unexpected(ended);
    // An oversized body still has a usable status. The response is rebuilt without its body so
    // that the status is judged as usual: a 404 with a 9000-byte body remains not found, while a
    // 200 of that size becomes unavailable through the overflow flag.
    if (!Is(sent.error(), http::ErrBodyTooLarge) || failure == nullptr || failure->status == 0) return unavailable();
    sent = http::Response{.status = failure->status, .headers = failure->headers};
    overflow = true;
  }
  switch (sent->status) {
    case 200: break;
    case 401:
    case 404: return std::unexpected(domain::CodeNotFound.AsError());
    case 409: return std::unexpected(ConflictCode(*sent).AsError());
    default: return unavailable();
  }
  if (overflow || sent->body.size() > kNativeRecoveryLimit || !JSONMediaType(*sent)) return unavailable();
  if (std::optional<std::string_view> length = sent->Header("Content-Length")) {
    if (std::string_view(*length).size() > 5 || std::stoul(std::string(*length)) > kNativeRecoveryLimit) {
      return unavailable();
    }
  }
  NativeRecoveryAuthority authority;
  // An authority that is valid but bound to another command is treated as no usable answer.
  if (DecodeNativeRecoveryAuthority(sent->body, authority) || authority.Binding.CommandID != command) return unavailable();
  return authority;
}

// Works by crossing off: each result removes its package from the open targets and from the
// previously applied versions, and both must be empty at the end. A deployment result of UNKNOWN
// fits none of the cases and is a conflict. LoadState and Error are not looked at here.
Error VerifyNativePackageResults(const std::vector<domain::CommittedPackage>& targets,
                                 const std::map<std::string, domain::InstalledVersion>& previous,
                                 const std::vector<NativePackageResult>& results) {
  auto conflict = [] { return domain::CodeOperationConflict.AsError(); };
  std::map<std::string, const domain::CommittedPackage*> open;
  for (const domain::CommittedPackage& t : targets) open[t.Identity.PackageRef.String()] = &t;
  std::map<std::string, domain::InstalledVersion> applied = previous;
  std::set<std::string> seen;
  for (const NativePackageResult& r : results) {
    const std::string& ref = r.PackageRef.String();
    // A second result for a package is refused even when it is identical to the first.
    if (!seen.insert(ref).second) return conflict();
    auto before = applied.find(ref);
    std::optional<domain::InstalledVersion> was;
    if (before != applied.end()) was = before->second;
    if (auto t = open.find(ref); t != open.end()) {
      const domain::CommittedPackage& target = *t->second;
      // Holds for every target, enabled or not: the result repeats the target's version and
      // enabled flag, and a package that stays in the set cannot be pending removal.
      if (r.PreparedVersion != target.InstalledVersion || r.DesiredEnabled != target.Enabled || r.PendingRemoval) {
        return conflict();
      }
      if (target.Enabled) {
        // The earlier version plays no part here: going from 1.0 to a target of 1.1 must report
        // 1.1 as applied.
        if (r.DeploymentResult != "VERIFIED" || !r.AppliedVersion || r.AppliedVersion != target.InstalledVersion) {
          return conflict();
        }
      } else if (was) {
        // A disabled package that was applied before stays as it was. With 1.2 applied earlier,
        // both the prepared and the applied version must be 1.2.
        if (r.DeploymentResult != "PRESERVED_DISABLED" || r.AppliedVersion != was || r.PreparedVersion != was) {
          return conflict();
        }
      } else if (r.DeploymentResult != "NOT_DEPLOYED_DISABLED" || r.AppliedVersion) {
        return conflict();
      }
      open.erase(t);
    } else if (!was || !r.PendingRemoval || r.DesiredEnabled || r.PreparedVersion || r.AppliedVersion ||
               r.DeploymentResult != "REMOVED") {
      return conflict();
    }
    if (before != applied.end()) applied.erase(before);
  }
  // What is left in either map is a target or an earlier package without a result. With no
  // targets, no earlier packages and no results, the check passes.
  if (!open.empty() || !applied.empty()) return conflict();
  return {};
}

}  // namespace qb::modmanager::hostcontrol
