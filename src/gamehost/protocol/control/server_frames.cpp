/*
 * Turns the payload of a decoded control envelope into a welcome, a reconnect notice or a
 * cumulative acknowledgement. Each of these decoders first checks the envelope's kind, then walks
 * the fields once while a shape object refuses the ones that do not belong. Checks that need the
 * complete message, such as required fields and list order, run after the walk, so fields may
 * arrive in any order. A nested version message goes through its own small decoder during the
 * walk.
 */
#include "gamehost/protocol/control/server_frames.h"

#include <chrono>

#include "base/encoding/utf8.h"
#include "gamehost/nodestate/command/identifiers.h"

namespace qb::gamehost {

namespace {

constexpr std::uint64_t kMaxWireTime = (std::uint64_t{1} << 63) - 1;
constexpr std::size_t kMaxGapNACKs = 64;

// 1 to 64 characters, none below U+0020 and no U+007F.
bool validNodeVersion(std::string_view text) {
  // The limit counts characters, not bytes: 64 two-byte characters take 128 bytes and still pass.
  std::size_t count = encoding::CountCodePoints(text);
  if (count == 0 || count > 64) return false;
  while (!text.empty()) {
    auto r = encoding::DecodeRune(text);
    if (r.rune < 0x20 || r.rune == 0x7F) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

// Comparing each entry with the one before it proves order and uniqueness in one pass: {"A", "A"}
// fails because "A" < "A" is false. An empty list passes.
bool strictlyIncreasing(const std::vector<std::string>& list, bool (*valid)(std::string_view)) {
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (!valid(list[i]) || (i > 0 && !(list[i - 1] < list[i]))) return false;
  }
  return true;
}

// validateIdentifier yields an error that tests true on failure, so the negation makes it the
// yes-or-no check strictlyIncreasing takes.
bool stableIdentifierEntry(std::string_view v) { return !validateIdentifier("control identifier", v); }

}  // namespace

Result<Time> serverControlTime(std::uint64_t unixMilli) {
  // Values from 2^63 up fit the unsigned varint but not a signed 64-bit count, so they are refused
  // before the conversion.
  if (unixMilli > kMaxWireTime) return Fail(ErrInvalidControlFrame);
  return controlTime(unixMilli);
}

bool controlKeyIdentifier(std::string_view value) {
  // Counting bytes is enough here, since the loop below accepts ASCII only.
  if (value.empty() || value.size() > 64) return false;
  for (char c : value) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
              c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

bool strictStableKeys(const std::vector<std::string>& list) { return strictlyIncreasing(list, controlKeyIdentifier); }

bool strictIdentifiers(const std::vector<std::string>& list) {
  return strictlyIncreasing(list, stableIdentifierEntry);
}

Result<ControlProtocolVersion> decodeControlProtocolVersion(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Varint}, {2, WireType::Varint}});
  ControlProtocolVersion v;
  // An error from this walk goes out as it is; the welcome and notice decoders replace it with
  // their own.
  QB_CHECK(consumeControlMessage(bytes, [&](std::uint32_t n, WireType t, ByteView, std::uint64_t value) -> Error {
    QB_CHECK(shape.accept(n, t));
    auto x = QB_TRY(controlUint32(value));
    (n == 1 ? v.Major : v.Minor) = x;
    return {};
  }));
  // One test covers an explicit zero and a missing Major. A missing Minor is accepted and reads as
  // 0.
  if (v.Major == 0) return Fail(ErrInvalidControlFrame);
  return v;
}

Result<ServerControlWelcome> UnmarshalServerWelcome(const ControlEnvelope& envelope) {
  if (envelope.Kind != ControlFrameServerWelcome) return Fail(ErrInvalidControlFrame);
  // The trailing list names the fields that may repeat. Only 8 does, one capability per
  // occurrence.
  controlMessageShape shape({{1, WireType::Varint},
                             {2, WireType::Bytes},
                             {3, WireType::Bytes},
                             {4, WireType::Bytes},
                             {5, WireType::Varint},
                             {6, WireType::Varint},
                             {7, WireType::Varint},
                             {8, WireType::Bytes},
                             {9, WireType::Bytes},
                             {10, WireType::Varint}},
                            {8});
  ServerControlWelcome w;
  // Held as a raw integer until its range is checked, so no oversized value reaches the
  // milliseconds conversion.
  std::uint64_t interval = 0;
  Error err = consumeControlMessage(
      ByteView(envelope.Payload), [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t v) -> Error {
        // This must come before the switch, which has no default case and would silently pass over
        // an unknown field.
        QB_CHECK(shape.accept(n, t));
        switch (n) {
          case 1: w.ServerTime = QB_TRY(serverControlTime(v)); break;
          case 2: w.MinimumNodeVersion = encoding::ToString(b); break;
          case 3: w.MinimumControlProtocol = QB_TRY(decodeControlProtocolVersion(b)); break;
          case 4: w.MinimumAdapterProtocol = QB_TRY(decodeControlProtocolVersion(b)); break;
          case 5: w.CredentialEpoch = v; break;
          case 6: w.DesiredRevision = v; break;
          case 7: w.ReconcileMode = QB_TRY(controlUint32(v)); break;
          case 8: w.EnabledCapabilities.push_back(encoding::ToString(b)); break;
          case 9: w.HostTimeState = encoding::ToString(b); break;
          case 10: interval = v; break;
        }
        return {};
      });
  if (err) return Fail(ErrInvalidControlFrame);
  // Fields 3, 4, 6 and 8 may be missing and then keep their defaults. For the server time this is
  // the only check that notices its absence, as nothing below looks at its value.
  for (std::uint32_t required : {1u, 2u, 5u, 7u, 9u, 10u}) {
    if (!shape.seen(required)) return Fail(ErrInvalidControlFrame);
  }
  // The payload must repeat the epoch of its envelope: an envelope with 3 and a payload with 4 is
  // refused, though both are non-zero.
  if (!validNodeVersion(w.MinimumNodeVersion) || w.CredentialEpoch == 0 ||
      w.CredentialEpoch != envelope.CredentialEpoch || w.ReconcileMode < 1 || w.ReconcileMode > 3 ||
      !strictStableKeys(w.EnabledCapabilities) ||
      (w.HostTimeState != "TRUSTED" && w.HostTimeState != "TIME_UNTRUSTED") || interval < 100 ||
      interval > 5000) {
    return Fail(ErrInvalidControlFrame);
  }
  w.CumulativeACKInterval = std::chrono::milliseconds(interval);
  return w;
}

Result<ControlReconnectNotice> UnmarshalReconnectNotice(const ControlEnvelope& envelope) {
  if (envelope.Kind != ControlFrameReconnectNotice) return Fail(ErrInvalidControlFrame);
  controlMessageShape shape(
      {{1, WireType::Varint}, {2, WireType::Varint}, {3, WireType::Bytes}, {4, WireType::Bytes}});
  ControlReconnectNotice notice;
  Error err = consumeControlMessage(
      ByteView(envelope.Payload), [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t v) -> Error {
        QB_CHECK(shape.accept(n, t));
        switch (n) {
          case 1: notice.Deadline = QB_TRY(serverControlTime(v)); break;
          case 2:
            // Checked before the conversion; 30000 is accepted and 30001 ends the walk.
            if (v > 30000) return ErrInvalidControlFrame;
            notice.JitterMax = std::chrono::milliseconds(v);
            break;
          case 3: notice.Reason = encoding::ToString(b); break;
          case 4: notice.MinimumProtocol = QB_TRY(decodeControlProtocolVersion(b)); break;
        }
        return {};
      });
  // Jitter and minimum protocol are optional: without field 2 the jitter stays zero.
  if (err || !shape.seen(1) || !shape.seen(3) || !controlKeyIdentifier(notice.Reason)) {
    return Fail(ErrInvalidControlFrame);
  }
  return notice;
}

Result<ControlCumulativeAcknowledgement> UnmarshalCumulativeAcknowledgement(const ControlEnvelope& envelope) {
  if (envelope.Kind != ControlFrameCumulativeAcknowledgement) return Fail(ErrInvalidControlFrame);
  controlMessageShape shape({{1, WireType::Varint}, {2, WireType::Varint}, {3, WireType::Varint}}, {2});
  ControlCumulativeAcknowledgement ack;
  Error err = consumeControlMessage(
      ByteView(envelope.Payload), [&](std::uint32_t n, WireType t, ByteView, std::uint64_t v) -> Error {
        QB_CHECK(shape.accept(n, t));
        switch (n) {
          case 1: ack.CumulativeSequence = v; break;
          case 2:
            // The size is tested before the push, so the 64th gap is stored and the 65th ends the
            // walk. The list stays bounded however long the payload is.
            if (ack.GapNACKs.size() >= kMaxGapNACKs) return ErrInvalidControlFrame;
            ack.GapNACKs.push_back(v);
            break;
          case 3: ack.AcknowledgedAt = QB_TRY(serverControlTime(v)); break;
        }
        return {};
      });
  // A sequence of zero is refused whether it was sent or left out, so only the time needs a
  // presence check.
  if (err || ack.CumulativeSequence == 0 || !shape.seen(3)) return Fail(ErrInvalidControlFrame);
  // Starting at the acknowledged sequence lets one comparison require gaps to lie above it and to
  // increase. With sequence 4, gaps 5 and 9 move the floor to 5 and then 9; a gap of 4, or 6 sent
  // twice, fails. It waits for the end of the walk because field 1 may come after the gaps.
  std::uint64_t floor = ack.CumulativeSequence;
  for (std::uint64_t gap : ack.GapNACKs) {
    if (gap <= floor) return Fail(ErrInvalidControlFrame);
    floor = gap;
  }
  return ack;
}

}  // namespace qb::gamehost
