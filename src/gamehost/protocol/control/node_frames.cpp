/*
 * Builds the payloads of the node's hello and heartbeat frames, and signs the heartbeat with the
 * node's Ed25519 key. A heartbeat passes through three steps: it is encoded without a signature,
 * fitted to the frame limit, then signed. Fitting has to come before signing, because the
 * signature covers the exact payload bytes and the size calculation already reserves room for it.
 * The same envelope values must serve for fitting, signing and sending, since they enter both the
 * frame size and the signed bytes. Input that breaks a rule is refused as a whole, and no partial
 * payload is returned.
 */
#include "gamehost/protocol/control/node_frames.h"

#include <algorithm>
#include <set>

#include "base/strings/strings.h"
#include "gamehost/protocol/control/wire_fields.h"
#include "base/encoding/bytes.h"
#include "base/crypto/ed25519.h"
#include "base/encoding/utf8.h"
#include "base/wire/wire.h"
#include "gamehost/nodestate/command/identifiers.h"

namespace qb::gamehost {

namespace {

constexpr std::size_t kMaxCapabilities = 128;
constexpr std::size_t kMaxCapabilityBytes = 64;
constexpr std::size_t kMaxActiveJobs = 64;
constexpr std::size_t kMaxStorageVolumes = 64;
// The number must stay below 16 to keep the field's tag in one byte; fitHeartbeatToFrame counts on
// that.
constexpr std::uint32_t kHeartbeatSignatureField = 8;



}  // namespace

// Accepts non-empty text of at most maxBytes without control characters below 0x20 or DEL. The
// limit counts bytes, not characters: a limit of 32 holds 16 characters of two bytes each.
bool validControlText(std::string_view text, std::size_t maxBytes) {
  if (text.empty() || text.size() > maxBytes) return false;
  while (!text.empty()) {
    auto r = encoding::DecodeRune(text);
    if (r.rune < 0x20 || r.rune == 0x7F) return false;
    text.remove_prefix(r.size);
  }
  return true;
}

// The newest capability decides, so the tests run from the highest minor down. A node listing both
// MOD_MANAGEMENT_V1 and MOD_WORKSHOP_ACQUISITION_V1 gets 33; in the opposite order it would get
// 32. A capability with a higher minor belongs at the top.
std::uint32_t NodeControlHello::protocolMinor() const {
  if (strings::Contains(Capabilities, "MOD_DYNAMIC_COS_MIRROR_V1")) return 35;
  if (strings::Contains(Capabilities, "MOD_WORKSHOP_CHECK_PROGRESS_V1")) return 34;
  if (strings::Contains(Capabilities, "MOD_WORKSHOP_ACQUISITION_V1")) return 33;
  if (strings::Contains(Capabilities, "MOD_MANAGEMENT_V1")) return 32;
  return ControlProtocolMinor;
}

Result<ControlBytes> MarshalNodeControlHello(const NodeControlHello& h) {
  // Port 0 passes and stands for no tunnel port; any other value must lie from 1024 to 65535. The
  // watermarks and sequences are not checked, so zero is accepted there.
  if (encoding::AllZero(h.InstallationIdentityDigest) || encoding::AllZero(h.HostKeyFingerprint) ||
      !validControlText(h.OSFamily, 32) || !validControlText(h.OSRelease, 64) ||
      !validControlText(h.Architecture, 32) || !validControlText(h.NodeVersion, 64) ||
      h.AdapterProtocol.Major == 0 || h.NodeTime == Time{} || h.SessionNonce.size() != 32 ||
      h.Capabilities.empty() || h.Capabilities.size() > kMaxCapabilities ||
      (h.TunnelUDPPort != 0 && (h.TunnelUDPPort < 1024 || h.TunnelUDPPort > 65535))) {
    return Fail(ErrInvalidControlFrame);
  }
  // Sorting a copy leaves the caller's list alone, makes the encoding independent of its order and
  // puts duplicates side by side. The list B, A, B becomes A, B, B and is refused at index 2.
  std::vector<std::string> capabilities = h.Capabilities;
  std::sort(capabilities.begin(), capabilities.end());
  for (std::size_t i = 0; i < capabilities.size(); ++i) {
    if (!validControlText(capabilities[i], kMaxCapabilityBytes) ||
        (i > 0 && capabilities[i] == capabilities[i - 1])) {
      return Fail(ErrInvalidControlFrame);
    }
  }
  ControlBytes out;
  appendControlBytes(out, 1, ByteView(h.InstallationIdentityDigest));
  appendControlBytes(out, 2, h.OSFamily);
  appendControlBytes(out, 3, h.OSRelease);
  appendControlBytes(out, 4, h.Architecture);
  appendControlBytes(out, 5, h.NodeVersion);
  // The minor is derived from the capabilities rather than passed in, so the version and the list
  // in one hello cannot disagree.
  appendControlBytes(out, 6, ByteView(marshalControlProtocolVersion({ControlProtocolMajor, h.protocolMinor()})));
  appendControlBytes(out, 7, ByteView(marshalControlProtocolVersion(h.AdapterProtocol)));
  for (const auto& c : capabilities) appendControlBytes(out, 8, c);
  appendControlBytes(out, 9, ByteView(h.HostKeyFingerprint));
  appendControlVarint(out, 10, h.LastCommandWatermark);
  appendControlVarint(out, 11, h.LastOccurrenceWatermark);
  appendControlTime(out, 12, h.NodeTime);
  appendControlBytes(out, 13, ByteView(h.SessionNonce));
  appendControlVarint(out, 14, h.CumulativeCommandACK);
  appendControlVarint(out, 15, h.LastTerminalSequence);
  appendControlVarint(out, 16, h.LastFenceWatermark);
  appendControlVarint(out, 17, h.TunnelUDPPort);
  return out;
}

// Encodes the heartbeat without its signature. The bounds are inclusive: with 100 bytes of storage
// in total, 0 available and a reserve of 100 pass, while a reserve of 0 or 101 is refused.
Result<ControlBytes> MarshalNodeHeartbeatUnsigned(const NodeHeartbeat& h) {
  if (h.PhysicalMemoryBytes == 0 || h.PhysicalMemoryBytes < h.AllocatableMemoryBytes ||
      h.LogicalCPUCount == 0 || h.StorageTotalBytes == 0 || h.StorageTotalBytes < h.StorageAvailableBytes ||
      h.StorageReserveBytes == 0 || h.StorageReserveBytes > h.StorageTotalBytes || h.ObservedAt == Time{}) {
    return Fail(ErrInvalidControlFrame);
  }
  ControlBytes out;
  appendControlVarint(out, 1, h.HostRevision);
  ControlBytes resources;
  appendControlVarint(resources, 1, h.PhysicalMemoryBytes);
  appendControlVarint(resources, 2, h.AllocatableMemoryBytes);
  appendControlVarint(resources, 3, h.AllocatedMemoryLimitBytes);
  appendControlVarint(resources, 4, h.LogicalCPUCount);
  appendControlVarint(resources, 5, h.StorageTotalBytes);
  appendControlVarint(resources, 6, h.StorageAvailableBytes);
  appendControlVarint(resources, 7, h.StorageReserveBytes);
  appendControlBytes(out, 3, ByteView(resources));

  // Too many jobs refuse the heartbeat; the list is not cut short. One bad job has the same
  // effect, and a progress of 100 is still valid.
  if (h.ActiveJobs.size() > kMaxActiveJobs) return Fail(ErrInvalidControlFrame);
  for (const auto& job : h.ActiveJobs) {
    if (!StableIdentifier(job.JobID) || !StableIdentifier(job.CommandID) ||
        (job.State != "RUNNING" && job.State != "AWAITING_CONFIRMATION") || job.Progress > 100 ||
        !StableKey(job.CheckpointKey)) {
      return Fail(ErrInvalidControlFrame);
    }
    ControlBytes entry;
    appendControlBytes(entry, 1, job.JobID);
    appendControlBytes(entry, 2, job.CommandID);
    appendControlBytes(entry, 3, job.State);
    appendControlVarint(entry, 4, job.Progress);
    appendControlBytes(entry, 5, job.CheckpointKey);
    appendControlBytes(out, 4, ByteView(entry));
  }
  appendControlTime(out, 7, h.ObservedAt);

  if (h.StorageVolumes.size() > kMaxStorageVolumes) return Fail(ErrInvalidControlFrame);
  // Holds the digests seen so far. emplace reports false for one already present, so two volumes
  // with the same digest refuse the heartbeat. Volumes are written in the order given.
  std::set<std::string, std::less<>> digests;
  for (const auto& volume : h.StorageVolumes) {
    if (!volume || !digests.emplace(volume->Digest()).second) return Fail(ErrInvalidControlFrame);
    ControlBytes encoded = QB_TRY(volume->MarshalVolume());
    appendControlBytes(out, heartbeatStorageVolumeField, ByteView(encoded));
  }
  if (h.RuntimeMemoryBudget) {
    // The budget is optional, but when present it must come from the same observation as the
    // heartbeat, down to an equal timestamp.
    if (h.RuntimeMemoryBudget->ObservedAt() != h.ObservedAt) return Fail(ErrInvalidControlFrame);
    ControlBytes encoded = QB_TRY(h.RuntimeMemoryBudget->Marshal());
    appendControlBytes(out, 10, ByteView(encoded));
  }
  // This field is also optional, and it is the one fitHeartbeatToFrame may remove when the frame
  // would be too large.
  if (h.RelayPolicyState) {
    auto document = h.RelayPolicyState->MarshalRelayPolicyState();
    if (!document) return Fail(ErrInvalidControlFrame);
    appendControlBytes(out, heartbeatRelayPolicyField, *document);
  }
  return out;
}

// Ties the payload to the envelope it travels in: a changed sequence, connection, acknowledgement
// or time changes these bytes and invalidates the signature. The verifier must rebuild them
// exactly, so field numbers and order are fixed. The payload comes from the argument; e.Payload is
// not read.
ControlBytes nodeFrameSigningInput(ByteView unsignedPayload, const ControlEnvelope& e) {
  ControlBytes out;
  // A size estimate to avoid reallocation, not a limit; the buffer still grows if needed.
  out.reserve(unsignedPayload.size() + 128 + e.HostID.size() + e.NodeID.size() + e.ConnectionID.size() +
              10 * e.GapNACKs.size());
  appendControlBytes(out, 1, nodeFrameSigningContext);
  appendControlVarint(out, 2, e.ProtocolMajor);
  appendControlVarint(out, 3, e.ProtocolMinor);
  appendControlVarint(out, 4, e.Kind);
  appendControlBytes(out, 5, e.HostID);
  appendControlBytes(out, 6, e.NodeID);
  appendControlBytes(out, 7, e.ConnectionID);
  appendControlVarint(out, 8, e.Sequence);
  appendControlVarint(out, 9, e.CumulativeACK);
  // Gaps are signed in the envelope's order, so sorting them after signing would break the
  // signature.
  for (std::uint64_t gap : e.GapNACKs) appendControlVarint(out, 10, gap);
  appendControlVarint(out, 11, e.CredentialEpoch);
  appendControlTime(out, 12, e.SentAt);
  appendControlBytes(out, 13, unsignedPayload);
  return out;
}

// The key is the seed followed by the public key. A wrong length, a rejected key and a failed
// signature all give the same error, so a caller cannot tell them apart.
Result<std::array<std::uint8_t, 64>> signNodeFrame(ByteView unsignedPayload, ByteView key,
                                                   const ControlEnvelope& envelope) {
  if (key.size() != crypto::kEd25519PrivateKeySize) return Fail(ErrInvalidControlFrame);
  auto signer = crypto::Ed25519PrivateKey::FromSeedAndPublic(key);
  if (!signer) return Fail(ErrInvalidControlFrame);
  auto signature = signer->Sign(ByteView(nodeFrameSigningInput(unsignedPayload, envelope)));
  if (!signature) return Fail(ErrInvalidControlFrame);
  return *signature;
}

// Appends the signature behind the unsigned bytes, which stay unchanged as a prefix. The envelope
// must already hold its final sequence, acknowledgements and time, because they are signed too.
Result<ControlBytes> SignNodeHeartbeat(ByteView unsignedPayload, ByteView key, const ControlEnvelope& envelope) {
  if (envelope.Kind != ControlFrameNodeHeartbeat || key.size() != crypto::kEd25519PrivateKeySize ||
      unsignedPayload.empty()) {
    return Fail(ErrInvalidControlFrame);
  }
  auto signature = QB_TRY(signNodeFrame(unsignedPayload, key, envelope));
  ControlBytes out(unsignedPayload.begin(), unsignedPayload.end());
  appendControlBytes(out, kHeartbeatSignatureField, ByteView(signature));
  return out;
}

// Copies every field except those with the given number, removing repeated occurrences as well.
// The raw bytes are kept rather than encoded again, so the remaining fields keep their order and
// exact form.
Result<ControlBytes> withoutHeartbeatField(ByteView payload, std::uint32_t number) {
  ControlBytes out;
  out.reserve(payload.size());
  wire::Reader reader(payload);
  while (!reader.Done()) {
    // Taken before the tag is read, so that the copied range includes it. A field at offset 10
    // with a one-byte tag, a one-byte length and 3 bytes of value is copied as 5 bytes from offset
    // 10.
    std::size_t start = reader.Offset();
    auto tag = reader.ReadTag();
    if (!tag) return Fail(ErrInvalidControlFrame);
    if (reader.SkipValue(*tag)) return Fail(ErrInvalidControlFrame);
    if (tag->number != number) {
      auto field = payload.subspan(start, reader.Offset() - start);
      out.insert(out.end(), field.begin(), field.end());
    }
  }
  return out;
}

Result<FittedHeartbeat> fitHeartbeatToFrame(ByteView unsignedPayload, const ControlEnvelope& envelope) {
  // The frame's size with an empty payload, then with the signed one: the
  // payload field's length prefix grows with the payload.
  ControlEnvelope header = envelope;
  header.Payload.clear();
  auto empty = MarshalControlEnvelope(header);
  if (!empty) return Fail(empty.error());
  auto frameBytes = [&](std::size_t unsignedSize) {
    // The signature field adds its tag and its length, one byte each, and the signature. An
    // unsigned size of 1000 gives 1066; the frame then swaps the one-byte length of the empty
    // payload for a two-byte one.
    std::size_t signedSize = unsignedSize + 2 + crypto::kEd25519SignatureSize;
    return empty->size() - 1 + wire::SizeVarint(signedSize) + signedSize;
  };
  FittedHeartbeat fitted;
  if (frameBytes(unsignedPayload.size()) <= MaximumControlFrameBytes) {
    fitted.Payload.assign(unsignedPayload.begin(), unsignedPayload.end());
    return fitted;
  }
  fitted.Payload = QB_TRY(withoutHeartbeatField(unsignedPayload, heartbeatRelayPolicyField));
  // Removing a field shortens the payload by at least its tag, so a different size shows that one
  // was there. Without a relay policy field the payload comes back unchanged and the flag is
  // false.
  fitted.relayPolicyDropped = fitted.Payload.size() != unsignedPayload.size();
  return fitted;
}

}  // namespace qb::gamehost
