/*
 * Decodes diagnostics requests into checked records, and translates support mode responses and
 * diagnostic events in both directions. A request decoder works in two stages: lenientFields walks
 * the payload against a local table while a lambda fills the record, then the finished record is
 * tested against the request's rules. The rules wait for the end of the walk because a later field
 * may replace an earlier one. Requests refuse unlisted field numbers; the response and event
 * decoders skip them and apply no rules to the values.
 */
#include "desktop/ipc/messages_diagnostics.h"

#include <algorithm>
#include <array>

#include "desktop/ipc/message_fields.h"

namespace qb::desktop::ipc {

namespace {

// Exact, case-sensitive byte comparison: "all" is no scope.
constexpr std::array<std::string_view, 6> kDiagnosticScopes{"ALL",    "CONTROL", "ADAPTER",
                                                            "ROUTES", "PEERS",   "RELAY"};
// Overlaps with the diagnostic scopes in ADAPTER and ROUTES but is not interchangeable with them:
// CACHE is refused for a diagnostic run and RELAY for a repair.
constexpr std::array<std::string_view, 4> kRepairScopes{"ADAPTER", "ROUTES", "CACHE", "LOG_INDEX"};
constexpr std::array<std::string_view, 5> kDiagnosticSelections{"LOGS", "HEALTH", "COMPONENTS",
                                                                "NETWORK", "JOBS"};

// Templated on the size so that sets of different lengths share one search. An empty word, as left
// by an absent field, matches none of the sets here.
template <std::size_t N>
bool isOneOf(const std::array<std::string_view, N>& set, std::string_view word) {
  return std::find(set.begin(), set.end(), word) != set.end();
}

// Makes an owned copy, since f.text points into the payload and the record may outlive it.
std::string fieldText(const MessageField& f) { return std::string(f.text); }

}  // namespace

bool IsDiagnosticScope(std::string_view scope) { return isOneOf(kDiagnosticScopes, scope); }
bool IsRepairScope(std::string_view scope) { return isOneOf(kRepairScopes, scope); }
bool IsDiagnosticSelection(std::string_view selection) {
  return isOneOf(kDiagnosticSelections, selection);
}

Result<RunDiagnosticsRequest> UnmarshalRunDiagnosticsRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 3> kTable{
      {{1, FieldWire::Text}, {2, FieldWire::Text}, {3, FieldWire::Varint}}};
  RunDiagnosticsRequest r;
  // A failed walk returns from here with its own error, so the half-filled record never reaches
  // the rules below.
  QB_CHECK(
      lenientFields(payload, UnlistedFields::Refuse, kTable, [&](const MessageField& f) -> Error {
        switch (f.number) {
          case 1: r.Scope = fieldText(f); break;
          // Appends, while the scope and the deadline are overwritten by a repeat. The list is not
          // bounded during the walk; its size is tested afterwards.
          case 2: r.TargetIDs.push_back(fieldText(f)); break;
          // A value above the signed range turns negative, for example 2^64-1 becomes -1, and the
          // test for <= 0 below then refuses it.
          case 3: r.DeadlineUnixMilliseconds = static_cast<std::int64_t>(f.value); break;
        }
        return {};
      }));
  // An absent scope or deadline keeps its default, "" or 0, and fails here too. The count is
  // tested before any target is looked at, so 101 targets with a bad one among them give this
  // error and not the target's.
  if (!IsDiagnosticScope(r.Scope) || r.DeadlineUnixMilliseconds <= 0 ||
      r.TargetIDs.size() > maximumDiagnosticTargets) {
    return Fail(Error::New("diagnostic request is invalid"));
  }
  for (const std::string& target : r.TargetIDs) {
    if (!hasUUIDTextLength(target)) {
      return Fail(Error::New("diagnostic target identifier is invalid"));
    }
  }
  return r;
}

Result<RepairOwnedNetworkResourcesRequest> UnmarshalRepairOwnedNetworkResourcesRequest(
    ByteView payload) {
  static constexpr std::array<FieldRule, 2> kTable{{{1, FieldWire::Text}, {2, FieldWire::Varint}}};
  RepairOwnedNetworkResourcesRequest r;
  QB_CHECK(
      lenientFields(payload, UnlistedFields::Refuse, kTable, [&](const MessageField& f) -> Error {
        // Unlisted numbers are refused before the lambda runs, so whatever is not 1 here is field
        // 2.
        if (f.number == 1) {
          r.Scope = fieldText(f);
          return {};
        }
        // Tested during the walk, so a 2 is malformed even if a later occurrence says 1.
        if (f.value > 1) return ErrMalformedEnvelope;
        r.Confirmed = f.value == 1;
        return {};
      }));
  // Confirmed starts as false, so leaving the field out is refused just like sending 0.
  if (!IsRepairScope(r.Scope) || !r.Confirmed) return Fail(Error::New("repair request is invalid"));
  return r;
}

Result<BuildServiceDiagnosticPartRequest> UnmarshalBuildServiceDiagnosticPartRequest(
    ByteView payload) {
  static constexpr std::array<FieldRule, 4> kTable{
      {{1, FieldWire::Text}, {2, FieldWire::Text}, {3, FieldWire::Varint}, {4, FieldWire::Varint}}};
  BuildServiceDiagnosticPartRequest r;
  QB_CHECK(
      lenientFields(payload, UnlistedFields::Refuse, kTable, [&](const MessageField& f) -> Error {
        switch (f.number) {
          case 1: r.DiagnosticID = fieldText(f); break;
          case 2: r.Selections.push_back(fieldText(f)); break;
          case 3: r.StartUnixMilliseconds = static_cast<std::int64_t>(f.value); break;
          case 4: r.MaximumBytes = f.value; break;
        }
        return {};
      }));
  // Repeated selections count towards the limit. These rules come before the words are looked at:
  // a MaximumBytes of 0 together with the selection "logs" gives this error.
  if (!hasUUIDTextLength(r.DiagnosticID) || r.StartUnixMilliseconds <= 0 || r.MaximumBytes < 1 ||
      r.MaximumBytes > MaximumDiagnosticBytes || r.Selections.empty() ||
      r.Selections.size() > maximumDiagnosticSelections) {
    return Fail(Error::New("diagnostic part request is invalid"));
  }
  // Membership alone also refuses an empty, over-long or lower-case selection.
  for (const std::string& selection : r.Selections) {
    if (!IsDiagnosticSelection(selection)) {
      return Fail(Error::New("diagnostic selection is invalid"));
    }
  }
  return r;
}

Result<bool> UnmarshalSetSupportModeRequest(ByteView payload) {
  static constexpr std::array<FieldRule, 1> kTable{{{1, FieldWire::Varint}}};
  bool enabled = false;
  QB_CHECK(
      lenientFields(payload, UnlistedFields::Refuse, kTable, [&](const MessageField& f) -> Error {
        // A strict flag: 0 or 1 and nothing else. On a repeat the last one wins, so 1 followed by
        // 0 switches off.
        if (f.value > 1) return ErrMalformedEnvelope;
        enabled = f.value == 1;
        return {};
      }));
  return enabled;
}

Bytes MarshalSupportModeResponse(const SupportModeResponse& r) {
  Bytes out;
  // False and 0 are left out because the decoder starts from the same defaults; a response of
  // {false, 0} is an empty payload.
  if (r.Enabled) appendVarint(out, 1, 1);
  if (r.ExpiresAtUnixMilliseconds != 0) {
    appendVarint(out, 2, static_cast<std::uint64_t>(r.ExpiresAtUnixMilliseconds));
  }
  return out;
}

Result<SupportModeResponse> UnmarshalSupportModeResponse(ByteView payload) {
  static constexpr std::array<FieldRule, 2> kTable{{{1, FieldWire::Varint}, {2, FieldWire::Varint}}};
  SupportModeResponse r;
  QB_CHECK(lenientFields(payload, UnlistedFields::Skip, kTable, [&](const MessageField& f) -> Error {
    // Any value other than 0 counts as true, unlike in the set request, where 2 is malformed.
    if (f.number == 1) r.Enabled = f.value != 0;
    if (f.number == 2) r.ExpiresAtUnixMilliseconds = static_cast<std::int64_t>(f.value);
    return {};
  }));
  return r;
}

Result<DiagnosticEvent> UnmarshalDiagnosticEvent(ByteView payload) {
  static constexpr std::array<FieldRule, 10> kTable{
      {{1, FieldWire::Varint}, {2, FieldWire::Text}, {3, FieldWire::Text}, {4, FieldWire::Varint},
       {5, FieldWire::Text}, {6, FieldWire::Text}, {7, FieldWire::Text}, {8, FieldWire::Varint},
       {9, FieldWire::Varint}, {10, FieldWire::Text}}};
  DiagnosticEvent e;
  QB_CHECK(lenientFields(payload, UnlistedFields::Skip, kTable, [&](const MessageField& f) -> Error {
    switch (f.number) {
      // Taken over without checking that it names a known event; the caller has to cope with
      // others.
      case 1: e.Type = static_cast<EventType>(f.value); break;
      case 2: e.JobID = fieldText(f); break;
      case 3: e.State = fieldText(f); break;
      // Keeps the low 32 bits: 2^32 + 5 would be read as 5.
      case 4: e.Progress = static_cast<std::uint32_t>(f.value); break;
      case 5: e.ErrorCode = fieldText(f); break;
      case 6: e.PartPath = fieldText(f); break;
      case 7: e.SHA256 = fieldText(f); break;
      case 8: e.SizeBytes = f.value; break;
      case 9: e.ExpiresAtUnixMilliseconds = static_cast<std::int64_t>(f.value); break;
      case 10: e.Results.push_back(fieldText(f)); break;
    }
    return {};
  }));
  return e;
}

Bytes MarshalDiagnosticEvent(const DiagnosticEvent& e) {
  Bytes out;
  // A Type of 0 doesn't survive a round trip, as it is decoded as EventDiagnosticProgress.
  appendVarint(out, 1, e.Type == 0 ? EventDiagnosticProgress : e.Type);
  appendBytes(out, 2, e.JobID);
  appendBytes(out, 3, e.State);
  // Written even when 0, unlike the size and the expiry below, so progress 0 is stated on the
  // wire.
  appendVarint(out, 4, e.Progress);
  appendBytes(out, 5, e.ErrorCode);
  appendBytes(out, 6, e.PartPath);
  appendBytes(out, 7, e.SHA256);
  if (e.SizeBytes != 0) appendVarint(out, 8, e.SizeBytes);
  if (e.ExpiresAtUnixMilliseconds != 0) {
    appendVarint(out, 9, static_cast<std::uint64_t>(e.ExpiresAtUnixMilliseconds));
  }
  // Empty results are dropped, so the decoded list can be shorter and positions can shift: {"a",
  // "", "b"} comes back as {"a", "b"}.
  for (const std::string& result : e.Results) appendBytes(out, 10, result);
  return out;
}

}  // namespace qb::desktop::ipc
