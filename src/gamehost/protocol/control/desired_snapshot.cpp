/*
 * Turns the payload of a desired-state control frame into a DesiredControlSnapshot, or refuses the
 * frame as a whole. UnmarshalDesiredStateSnapshot walks the top-level fields once in a fixed
 * order, hands nested messages to the small decoders above it, and gathers the raw bytes the
 * digest and signature cover. Once both match, it checks the epochs, copies the decoded lists into
 * the inner Snapshot and runs that type's own Validate. desiredSnapshotSigningKeyID is a separate
 * first look that reads the key ID without verifying anything. Refusals come back as
 * ErrInvalidControlFrame, mostly without saying which rule failed.
 */
#include "gamehost/protocol/control/desired_snapshot.h"

#include <algorithm>
#include <charconv>
#include <set>

#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "base/wire/wire.h"
#include "gamehost/nodestate/command/identifiers.h"
#include "gamehost/protocol/control/command_batch.h"
#include "gamehost/protocol/control/server_frames.h"

namespace qb::gamehost {

namespace {

using controlfields::oneOf;
using controlfields::text;
using controlfields::walk;

// Largest value of a signed 64-bit integer, 2^63 - 1. The permission epoch and kill switch
// revisions must stay within it although they are held unsigned.
constexpr std::uint64_t kMaxSigned = 9223372036854775807ULL;

bool lowerHex64(std::string_view s) { return encoding::IsSHA256Hex(s); }

// Reads a whole string of ASCII digits. The digit test comes first because from_chars stops
// quietly at the first foreign character. Leading zeros pass, so "007" gives 7.
Result<std::uint64_t> decimalUint64(std::string_view s) {
  if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return Fail(ErrInvalidControlFrame);
  }
  std::uint64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Overflow shows up here: "18446744073709551616" is one above the 64-bit range and sets ec, so
  // it is refused rather than wrapped.
  if (ec != std::errc() || end != s.data() + s.size()) return Fail(ErrInvalidControlFrame);
  return v;
}

// Needs a valid purpose key, TCP or UDP in exactly that spelling, and two ports from 1 to 65535.
Result<DesiredControlPortLease> decodeDesiredPortLease(ByteView bytes) {
  controlMessageShape shape(
      {{1, WireType::Bytes}, {2, WireType::Bytes}, {3, WireType::Varint}, {4, WireType::Varint}});
  DesiredControlPortLease lease;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    // Must come before the casts below, which keep only 16 bits: 65537 would otherwise be stored
    // as port 1.
    if ((n == 3 || n == 4) && v >= 65536) return ErrInvalidControlFrame;
    if (n == 1) lease.PurposeKey = text(b);
    if (n == 2) lease.Protocol = text(b);
    if (n == 3) lease.ListenPort = static_cast<std::uint16_t>(v);
    if (n == 4) lease.JoinPort = static_cast<std::uint16_t>(v);
    return {};
  }));
  if (!controlKeyIdentifier(lease.PurposeKey) || (lease.Protocol != "TCP" && lease.Protocol != "UDP") ||
      lease.ListenPort == 0 || lease.JoinPort == 0) {
    return Fail(ErrInvalidControlFrame);
  }
  return lease;
}

// Fields 3, 4 and 6 go through controlUint32 because they are kept narrower than the varint that
// carries them. The range rules run after the walk, when all the values are in.
Result<InstanceResourcePolicy> decodeInstanceResourcePolicy(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Varint},
                             {2, WireType::Varint},
                             {3, WireType::Varint},
                             {4, WireType::Varint},
                             {5, WireType::Varint},
                             {6, WireType::Varint},
                             {7, WireType::Varint},
                             {8, WireType::Varint},
                             {9, WireType::Varint}});
  InstanceResourcePolicy p;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView, std::uint64_t v) -> Error {
    switch (n) {
      case 1: p.PolicyRevision = v; break;
      case 2: p.MemoryLimitBytes = v; break;
      case 3: p.CPUWeight = QB_TRY(controlUint32(v)); break;
      case 4: p.CPULimitMillicores = QB_TRY(controlUint32(v)); break;
      case 5: p.DiskReserveBytes = v; break;
      case 6: p.DiskReservePercent = QB_TRY(controlUint32(v)); break;
      case 7: p.RestartOnHostBoot = QB_TRY(controlBool(v)); break;
      case 8: p.EstimateRevision = v; break;
      case 9: p.PendingDiskCommitmentBytes = v; break;
    }
    return {};
  }));
  // The process supervisor's rules for the policy it will be given.
  constexpr std::uint64_t kMemoryUnit = 67108864;
  // Memory must be a nonzero multiple of 64 MiB: 134217728 (128 MiB) passes, 100 MiB does not. The
  // CPU limit moves in steps of 100, so 250 is refused while 0 passes the test. The disk reserve
  // in bytes, the restart flag and the pending disk commitment have no rule here.
  if (p.PolicyRevision == 0 || p.EstimateRevision == 0 || p.MemoryLimitBytes == 0 ||
      p.MemoryLimitBytes % kMemoryUnit != 0 || p.CPUWeight < 1 || p.CPUWeight > 100 ||
      p.CPULimitMillicores % 100 != 0 || p.DiskReservePercent < 5 || p.DiskReservePercent > 100) {
    return Fail(ErrInvalidControlFrame);
  }
  return p;
}

// Decodes one instance under the rules of the frame's protocol minor. The resource policy is
// refused below minor 2 and required from it on; the installation target is refused below 18. The
// storage binding is accepted at any minor here, and UnmarshalDesiredStateSnapshot applies its
// limit of 17 later.
Result<DesiredControlInstance> decodeDesiredControlInstance(ByteView bytes, std::uint32_t minor) {
  controlMessageShape shape({{1, WireType::Bytes},
                             {2, WireType::Varint},
                             {3, WireType::Bytes},
                             {4, WireType::Bytes},
                             {5, WireType::Bytes},
                             {6, WireType::Bytes},
                             {7, WireType::Bytes},
                             {8, WireType::Bytes},
                             {9, WireType::Bytes},
                             {10, WireType::Bytes},
                             {11, WireType::Bytes}},
                            {8});
  DesiredControlInstance inst;
  // Records that field 9 came, so that a missing policy can be told from a decoded one after the
  // walk.
  bool policySeen = false;
  Error err = walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    switch (n) {
      case 1: inst.InstanceID = text(b); break;
      case 2: inst.InstanceRevision = v; break;
      case 3: inst.DesiredState = text(b); break;
      case 4: inst.DeletionState = text(b); break;
      case 5: inst.AdapterRevision = text(b); break;
      // This revision travels as decimal text, unlike InstanceRevision, which is a varint.
      case 6: inst.ConfigRevision = QB_TRY(decimalUint64(encoding::AsText(b))); break;
      case 7: inst.AccessMode = text(b); break;
      case 8: inst.PortLeases.push_back(QB_TRY(decodeDesiredPortLease(b))); break;
      case 9:
        if (minor < 2) return ErrInvalidControlFrame;
        inst.ResourcePolicy = QB_TRY(decodeInstanceResourcePolicy(b));
        policySeen = true;
        break;
      case 10: {
        // The storage binding's own strict codec; any refusal makes the
        // snapshot an invalid frame.
        auto binding = instancestorage::UnmarshalBinding(b);
        if (!binding) return ErrInvalidControlFrame;
        inst.StorageBinding = std::move(*binding);
        break;
      }
      case 11:
        if (minor < 18) return ErrInvalidControlFrame;
        inst.InstallationTarget = QB_TRY(UnmarshalGameDeploymentTarget(b));
        break;
    }
    return {};
  });
  // The walk's error is kept and tested here rather than returned at once, so whatever a nested
  // decoder reported leaves as the same ErrInvalidControlFrame.
  if (err || !StableIdentifier(inst.InstanceID) || inst.InstanceRevision == 0 ||
      !oneOf(inst.DesiredState, {"STOPPED", "RUNNING", "DELETED"}) ||
      !oneOf(inst.DeletionState, {"ACTIVE", "DELETE_PENDING", "DELETED_UNVERIFIED"}) ||
      !oneOf(inst.AccessMode, {"LOCAL_GROUP", "REMOTE_GROUP", "PUBLIC_DIRECT"}) || !lowerHex64(inst.AdapterRevision) ||
      (minor >= 2 && !policySeen)) {
    return Fail(ErrInvalidControlFrame);
  }
  return inst;
}

Result<DesiredNetworkAttachment> decodeDesiredNetwork(ByteView bytes) {
  controlMessageShape shape(
      {{1, WireType::Bytes}, {2, WireType::Bytes}, {3, WireType::Bytes}, {4, WireType::Varint}});
  DesiredNetworkAttachment a;
  bool address = false;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) a.RoomID = text(b);
    if (n == 2) a.State = text(b);
    if (n == 3) {
      auto ip = parseIPv4(encoding::AsText(b));
      if (!ip) return ErrInvalidControlFrame;
      a.VirtualIPv4 = *ip;
      address = true;
    }
    if (n == 4) a.AuthorizationRevision = v;
    return {};
  }));
  if (!StableIdentifier(a.RoomID) || !oneOf(a.State, {"PENDING", "ACTIVE", "REVOKING", "REVOKED"}) || !address ||
      a.AuthorizationRevision == 0) {
    return Fail(ErrInvalidControlFrame);
  }
  return a;
}

// Derives the fence's Kind from the resource kind on the wire. A kind outside the listed ones
// fails the decode instead of being skipped, so a new kind needs a branch here first.
Result<Fence> decodeDesiredFence(ByteView bytes) {
  controlMessageShape shape(
      {{1, WireType::Bytes}, {2, WireType::Bytes}, {3, WireType::Varint}, {4, WireType::Bytes}});
  Fence f;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) f.ResourceKind = text(b);
    if (n == 2) f.TargetID = text(b);
    if (n == 3) f.Revision = v;
    if (n == 4) f.Disposition = text(b);
    return {};
  }));
  // Runs before the kinds are sorted out, so a network fence also needs a valid Disposition on the
  // wire although it is dropped below.
  if (!StableIdentifier(f.TargetID) || f.Revision == 0 || !StableKey(f.ResourceKind) || !StableKey(f.Disposition)) {
    return Fail(ErrInvalidControlFrame);
  }
  if (f.ResourceKind == "INSTANCE") {
    f.Kind = FenceInstanceDeletion;
  } else if (oneOf(f.ResourceKind, {"BACKUP", "CONFIG", "LIVE_SAVE", "MANAGED_DATA", "RETAINED"})) {
    f.Kind = FenceManagedDataDeletion;
  } else if (f.ResourceKind == "NETWORK_ATTACHMENT") {
    f.Kind = FenceNetworkRevocation;
    // Emptied so that a network fence from the wire has the same form as the one
    // UnmarshalDesiredStateSnapshot builds for a REVOKING attachment.
    f.ResourceKind.clear();
    f.Disposition.clear();
  } else {
    return Fail(Errorf("%w: unsupported delete fence", ErrInvalidControlFrame));
  }
  return f;
}

Result<DesiredKillSwitch> decodeDesiredKillSwitch(ByteView bytes) {
  controlMessageShape shape({{1, WireType::Bytes}, {2, WireType::Bytes}, {3, WireType::Varint}});
  DesiredKillSwitch k;
  QB_CHECK(walk(bytes, shape, [&](std::uint32_t n, ByteView b, std::uint64_t v) -> Error {
    if (n == 1) k.Capability = text(b);
    if (n == 2) k.ReasonCode = text(b);
    if (n == 3) k.Revision = v;
    return {};
  }));
  if (!controlKeyIdentifier(k.Capability) || !StableKey(k.ReasonCode) || k.Revision < 1 || k.Revision > kMaxSigned) {
    return Fail(ErrInvalidControlFrame);
  }
  return k;
}

// Position of a top-level field in the required order, which is 1 to 7, then 10, 8 and 9. The
// permission epoch was given number 10 but goes ahead of the digest (8) and signature (9), which
// close the payload.
std::uint32_t rankOf(std::uint32_t field) {
  if (field == 10) return 8;
  if (field == 8) return 9;
  if (field == 9) return 10;
  return field;
}

WireType wireTypeOf(std::uint32_t field) {
  return field == 1 || field == 5 || field == 10 ? WireType::Varint : WireType::Bytes;
}

}  // namespace

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    std::size_t len = 0;
    while (len < s.size() && s[len] >= '0' && s[len] <= '9') ++len;
    // At most three digits keeps the sum below at 999 or less, so it can't overflow before the 255
    // test. A leading zero is refused unless the part is just "0", which leaves one spelling for
    // each address.
    if (len == 0 || len > 3 || (len > 1 && s[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (std::size_t j = 0; j < len; ++j) value = value * 10 + static_cast<unsigned>(s[j] - '0');
    if (value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    s.remove_prefix(len);
    if (i < 3) {
      if (s.empty() || s[0] != '.') return std::nullopt;
      s.remove_prefix(1);
    }
  }
  // Catches a tail after the fourth part, such as the ".5" of "1.2.3.4.5".
  if (!s.empty()) return std::nullopt;
  return out;
}

// Looks only at field 7 and passes over the others. The ID is just what the payload claims:
// neither the signature nor the envelope's kind has been checked at this point.
Result<std::string> desiredSnapshotSigningKeyID(const ControlEnvelope& envelope) {
  std::optional<std::string> id;
  Error err = consumeControlMessage(ByteView(envelope.Payload),
                                    [&](std::uint32_t n, WireType t, ByteView b, std::uint64_t) -> Error {
                                      if (n == 7 && t == WireType::Bytes) {
                                        // A second key ID is refused, so there is never a choice
                                        // of which one counts.
                                        if (id) return ErrInvalidControlFrame;
                                        id = text(b);
                                      }
                                      return {};
                                    });
  if (err || !id || !controlKeyIdentifier(*id)) return Fail(ErrInvalidControlFrame);
  return *id;
}

// publicKey must be the key that the payload's SigningKeyID names; the two are not compared here.
// permissionEpoch is the value the caller expects the snapshot to carry. The nested decoders run
// before the signature is verified, so they must cope with arbitrary bytes, and nothing is
// returned until every check has passed.
Result<DesiredControlSnapshot> UnmarshalDesiredStateSnapshot(std::uint64_t permissionEpoch, ByteView publicKey,
                                                             const ControlEnvelope& envelope) {
  if (envelope.Kind != ControlFrameDesiredStateSnapshot || envelope.ProtocolMinor < 3 || permissionEpoch < 1 ||
      permissionEpoch > kMaxSigned || publicKey.size() != crypto::kEd25519PublicKeySize) {
    return Fail(ErrInvalidControlFrame);
  }
  const std::uint32_t minor = envelope.ProtocolMinor;
  DesiredControlSnapshot out;
  DesiredSnapshot& snap = out.Snapshot;
  ByteView payload(envelope.Payload);
  ControlBytes signedBody;
  // Views into envelope.Payload, not copies. Being optional, they tell an absent field from an
  // empty one.
  std::optional<ByteView> digest, signature;
  std::uint64_t credentialEpoch = 0;
  bool permissionSeen = false;
  std::uint32_t lastRank = 0;

  wire::Reader reader(payload);
  while (!reader.Done()) {
    // Taken before the tag is read, so that the slice copied below holds the tag and length as
    // well as the value.
    std::size_t start = reader.Offset();
    auto tag = reader.ReadTag();
    if (!tag) return Fail(ErrInvalidControlFrame);
    const std::uint32_t n = tag->number;
    if (n < 1 || n > 10) return Fail(ErrInvalidControlFrame);
    std::uint32_t rank = rankOf(n);
    bool repeatable = n == 2 || n == 4 || n == 6;
    // Ranks may skip but not fall, and only instances, fences and kill switches may repeat. Fields
    // 1, 2, 2, 4 pass; 4 then 2, or 1 twice, are refused.
    if (rank < lastRank || (rank == lastRank && !repeatable)) return Fail(ErrInvalidControlFrame);
    lastRank = rank;
    if (tag->type != wireTypeOf(n)) return Fail(ErrInvalidControlFrame);
    std::uint64_t value = 0;
    ByteView bytes;
    if (tag->type == WireType::Varint) {
      auto v = reader.ReadVarint();
      if (!v) return Fail(ErrInvalidControlFrame);
      value = *v;
    } else {
      auto v = reader.ReadLengthDelimited();
      if (!v) return Fail(ErrInvalidControlFrame);
      bytes = *v;
    }
    // The signed body is every field except digest and signature, as received. Copying the bytes
    // instead of encoding the decoded values again keeps the hash independent of how this code
    // would write them.
    if (n != 8 && n != 9) {
      auto raw = payload.subspan(start, reader.Offset() - start);
      signedBody.insert(signedBody.end(), raw.begin(), raw.end());
    }
    switch (n) {
      case 1: snap.Revision = value; break;
      case 2: {
        auto inst = decodeDesiredControlInstance(bytes, minor);
        if (!inst) return Fail(ErrInvalidControlFrame);
        out.Instances.push_back(std::move(*inst));
        break;
      }
      case 3: {
        auto network = decodeDesiredNetwork(bytes);
        if (!network) return Fail(ErrInvalidControlFrame);
        out.Network = std::move(*network);
        break;
      }
      case 4: snap.Fences.push_back(QB_TRY(decodeDesiredFence(bytes))); break;
      case 5: credentialEpoch = value; break;
      case 6: {
        auto k = decodeDesiredKillSwitch(bytes);
        if (!k) return Fail(ErrInvalidControlFrame);
        out.KillSwitches.push_back(std::move(*k));
        break;
      }
      case 7: out.SigningKeyID = text(bytes); break;
      case 8: digest = bytes; break;
      case 9: signature = bytes; break;
      case 10:
        // A snapshot for another permission epoch ends the decode at once; the flag below makes
        // the field mandatory.
        if (value != permissionEpoch) return Fail(ErrInvalidControlFrame);
        permissionSeen = true;
        break;
    }
  }

  // The length test has to precede std::equal, which reads 32 bytes from the digest. The signature
  // is verified over the signed body itself, not over its hash.
  crypto::Sha256Digest body = crypto::Sha256Sum(ByteView(signedBody));
  if (!digest || digest->size() != 32 || !std::equal(body.begin(), body.end(), digest->begin()) || !signature ||
      signature->size() != crypto::kEd25519SignatureSize ||
      !crypto::Ed25519Verify(publicKey, ByteView(signedBody), *signature)) {
    return Fail(ErrInvalidControlFrame);
  }
  if (credentialEpoch != envelope.CredentialEpoch || !permissionSeen || !controlKeyIdentifier(out.SigningKeyID)) {
    return Fail(ErrInvalidControlFrame);
  }
  out.CanonicalSHA256 = body;
  snap.HostID = envelope.HostID;
  snap.CredentialEpoch = credentialEpoch;
  snap.PermissionEpoch = permissionEpoch;
  // An attachment being revoked also yields a fence, added after those from the wire. Its target
  // is the host, not the room, and it carries the attachment's authorization revision.
  if (out.Network && out.Network->State == "REVOKING") {
    snap.Fences.push_back(Fence{FenceNetworkRevocation, "", envelope.HostID, out.Network->AuthorizationRevision, ""});
  }
  snap.KillSwitches = out.KillSwitches;
  // Strictly rising order also rules out duplicates: "a", "b", "b" fails at the last pair. Lists
  // of none or one pass.
  for (std::size_t i = 1; i < snap.KillSwitches.size(); ++i) {
    if (!(snap.KillSwitches[i - 1].Capability < snap.KillSwitches[i].Capability)) return Fail(ErrInvalidControlFrame);
  }
  for (std::size_t i = 0; i < out.Instances.size(); ++i) {
    const DesiredControlInstance& c = out.Instances[i];
    // A binding needs minor 17 and must name the instance that carries it.
    if (c.StorageBinding && (minor < 17 || c.StorageBinding->InstanceID != c.InstanceID)) {
      return Fail(ErrInvalidControlFrame);
    }
    if (i > 0 && !(out.Instances[i - 1].InstanceID < c.InstanceID)) return Fail(ErrInvalidControlFrame);
    // Deletion outranks the desired state: DELETE_PENDING with RUNNING still becomes
    // DesiredDeleted. Only an ACTIVE instance can be running or stopped.
    DesiredProcessState state = DesiredDeleted;
    if (c.DeletionState == "ACTIVE") {
      state = c.DesiredState == "RUNNING" ? DesiredRunning : c.DesiredState == "STOPPED" ? DesiredStopped : DesiredDeleted;
    }
    // Filled by position, so the order must follow the fields of DesiredInstance. The values are
    // copied because out.Instances is returned too.
    snap.Instances.push_back(DesiredInstance{c.StorageBinding, c.InstanceID, c.InstanceRevision, state,
                                             c.AdapterRevision, c.ConfigRevision, c.AccessMode, c.PortLeases,
                                             c.ResourcePolicy, c.InstallationTarget});
  }
  // Comes last, since it needs the host, epochs, fences and instances filled in above. A set error
  // means refusal, and its text is dropped.
  if (snap.Validate()) return Fail(ErrInvalidControlFrame);
  return out;
}

}  // namespace qb::gamehost
