/*
 * Checks an actual-state snapshot payload field by field and signs it. SignActualSnapshotV2 tests
 * the envelope and key first, then has actualSnapshotBody split the payload and
 * actualObservationVersion match the sequence field to the minor. actualSnapshotBody in turn hands
 * instance entries to rejectNestedActualSignature. These checks read the bytes through walkRaw and
 * keep no state between calls. The signing input is built from the field bytes as they came in,
 * without encoding them again.
 */
#include "gamehost/protocol/control/actual_signature.h"

#include <array>
#include <string>

#include "base/crypto/ed25519.h"
#include "base/wire/wire.h"
#include "gamehost/protocol/control/node_frames.h"

namespace qb::gamehost {

namespace {

constexpr std::uint64_t kMaxSequence = 9223372036854775807ULL;
constexpr std::size_t kMaxInstances = 10;
constexpr std::size_t kMaxListEntries = 1000;

// Walks a message tag by tag, keeping each field's raw bytes.
template <typename F>
Error walkRaw(ByteView data, F&& onField) {
  wire::Reader reader(data);
  while (!reader.Done()) {
    // Taken before the tag is read, so the raw slice passed on holds the tag, any length and the
    // value, and can be copied as a whole field.
    std::size_t start = reader.Offset();
    auto tag = reader.ReadTag();
    if (!tag) return ErrInvalidControlFrame;
    std::uint64_t value = 0;
    ByteView bytes;
    if (tag->type == WireType::Varint) {
      auto v = reader.ReadVarint();
      if (!v) return ErrInvalidControlFrame;
      value = *v;
    } else if (tag->type == WireType::Bytes) {
      auto v = reader.ReadLengthDelimited();
      if (!v) return ErrInvalidControlFrame;
      bytes = *v;
    } else if (reader.SkipValue(*tag)) {
      return ErrInvalidControlFrame;
    }
    // Other wire types arrive here with value 0 and empty bytes; refusing them is left to the
    // callback, whose first error ends the walk.
    QB_CHECK(onField(tag->number, tag->type, bytes, value, data.subspan(start, reader.Offset() - start)));
  }
  return {};
}

}  // namespace

Error rejectNestedActualSignature(ByteView entry, std::uint32_t minor) {
  std::array<bool, 11> seen{};
  std::string state;
  bool run = false;
  QB_CHECK(walkRaw(entry, [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t, ByteView) -> Error {
    // The range test runs first, so seen[n] stays inside its 11 slots.
    if (n < 1 || n > 10 || n == 6 || seen[n]) return ErrInvalidControlFrame;
    seen[n] = true;
    bool varint = n == 2 || n == 5 || n == 7 || n == 9;
    if (t != (varint ? WireType::Varint : WireType::Bytes)) return ErrInvalidControlFrame;
    if (n == 3) state = encoding::ToString(b);
    if (n == 10) {
      if (minor < 31 || b.size() != 32) return ErrInvalidControlFrame;
      run = true;
    }
    return {};
  }));
  // Tested after the walk because field 10 may come before field 3. An entry with a run but no
  // state is refused too.
  if (run && state != "RUNNING") return ErrInvalidControlFrame;
  return {};
}

Result<ActualSnapshotBody> actualSnapshotBody(ByteView payload, std::uint32_t minor) {
  if (payload.empty() || payload.size() > maximumActualSnapshotBytes) return Fail(ErrInvalidControlFrame);
  ActualSnapshotBody out;
  std::array<std::size_t, 13> count{};
  Error err = walkRaw(payload, [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t v, ByteView raw) -> Error {
    if (n < 1 || n > 12) return ErrInvalidControlFrame;
    ++count[n];
    bool single = n == 1 || n == 10 || n == 11 || n == 12;
    if (single && count[n] > 1) return ErrInvalidControlFrame;
    bool varint = n == 1 || n == 11 || n == 12;
    if (t != (varint ? WireType::Varint : WireType::Bytes)) return ErrInvalidControlFrame;
    if (n == 11 && v != 2) return ErrInvalidControlFrame;
    if (n == 12 && (v < 1 || v > kMaxSequence)) return ErrInvalidControlFrame;
    if (n == 2) {
      if (count[n] > kMaxInstances) return ErrInvalidControlFrame;
      QB_CHECK(rejectNestedActualSignature(b, minor));
    }
    if (n >= 3 && n <= 9 && count[n] > kMaxListEntries) return ErrInvalidControlFrame;
    if (n == 10) {
      if (b.size() != crypto::kEd25519SignatureSize) return ErrInvalidControlFrame;
      out.Signature = ControlBytes(b.begin(), b.end());
      return {};
    }
    // Field 10 has returned above, so the body is the payload minus the signature, in its original
    // order, even when field 10 stands in the middle.
    out.Body.insert(out.Body.end(), raw.begin(), raw.end());
    return {};
  });
  // Field 11 must be present; whether field 12 must be is left to actualObservationVersion, which
  // knows the minor's rule.
  if (err || count[11] != 1) return Fail(ErrInvalidControlFrame);
  return out;
}

Error actualObservationVersion(ByteView body, std::uint32_t minor) {
  bool sequence = false;
  QB_CHECK(walkRaw(body, [&](std::uint32_t n, WireType, ByteView, std::uint64_t, ByteView) -> Error {
    if (n == 12) sequence = true;
    return {};
  }));
  if (sequence != (minor >= 7)) return ErrInvalidControlFrame;
  return {};
}

Result<ControlBytes> SignActualSnapshotV2(ByteView unsignedPayload, ByteView key, const ControlEnvelope& e) {
  if (e.Kind != ControlFrameActualStateSnapshot || e.ProtocolMajor != ControlProtocolMajor || e.ProtocolMinor < 6 ||
      e.HostID.empty() || e.HostID != e.NodeID || e.ConnectionID.empty() || e.Sequence == 0 ||
      e.CredentialEpoch == 0 || e.SentAt == Time{} || key.size() != crypto::kEd25519PrivateKeySize) {
    return Fail(ErrInvalidControlFrame);
  }
  auto body = actualSnapshotBody(unsignedPayload, e.ProtocolMinor);
  // A payload that already carries field 10 is refused rather than signed again.
  if (!body || body->Signature || actualObservationVersion(ByteView(body->Body), e.ProtocolMinor)) {
    return Fail(ErrInvalidControlFrame);
  }
  ControlBytes tagged(actualSnapshotSigningTag.begin(), actualSnapshotSigningTag.end());
  tagged.push_back(0);
  tagged.insert(tagged.end(), body->Body.begin(), body->Body.end());
  auto signature = QB_TRY(signNodeFrame(ByteView(tagged), key, e));
  ControlBytes out = std::move(body->Body);
  appendControlBytes(out, 10, ByteView(signature));
  // Field 10 adds 66 bytes, so a payload of 261100 bytes passes the limit on entry but reaches
  // 261166 and is refused here.
  if (out.size() > maximumActualSnapshotBytes) return Fail(ErrInvalidControlFrame);
  return out;
}

}  // namespace qb::gamehost
