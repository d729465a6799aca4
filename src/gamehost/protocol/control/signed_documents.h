// Decoding of the server frames that change what the node will do later:
// the signed occurrence window (kind 10), the occurrence revocation
// (kind 11), the signed command sequence tombstone batch (kind 21, also the
// payload of a mod dispatch probe, kind 43) and the node upgrade directive
// (kind 16). Signed payloads are believed only after their digest and
// Ed25519 signature over the exact received bytes check out. Every failure
// is ErrInvalidControlFrame.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/protocol/control/envelope.h"
#include "gamehost/nodestate/journal/tombstones.h"

namespace qb::gamehost {

struct ScheduledControlOccurrence {
  std::string OccurrenceID;
  std::string ScheduleID;
  std::uint64_t ScheduleRevision = 0;
  Time ScheduledAt{};
  Time StartDeadline{};
  std::string Action;
  std::string InstanceID;
  std::array<std::uint8_t, 32> ActionSHA256{};
  bool RequiresEmptyPlayers = false;
  bool Destructive = false;
  bool AllowStop = false;
  bool RestartAfter = false;
  friend bool operator==(const ScheduledControlOccurrence&, const ScheduledControlOccurrence&) = default;
};

struct ControlOccurrenceWindow {
  std::uint64_t ScheduleRevision = 0;
  std::vector<ScheduledControlOccurrence> Occurrences;
  std::string SigningKeyID;
  std::array<std::uint8_t, 32> CanonicalSHA256{};
};

struct ControlOccurrenceRevocation {
  std::string ScheduleID;
  std::uint64_t ScheduleRevision = 0;
  std::vector<std::string> OccurrenceIDs;
};

// CommandSequenceTombstone and CommandSequenceTombstoneBatch are the journal's
// records (gamehost/nodestate/journal/tombstones.h), which the decoder fills.

struct NodeUpgradeDirective {
  std::string ReleaseID;
  std::string ReleaseKind;
  ControlBytes Manifest;
  std::array<std::uint8_t, 32> ManifestSHA256{};
  std::string SigningKeyID;
  ControlBytes Signature;  // carried, not verified here
  Time Deadline{};
  std::vector<std::string> RequiredCapabilities;
  std::uint32_t OldSchemaVersion = 0;
  std::uint32_t NewSchemaVersion = 0;
};

Result<ControlOccurrenceWindow> UnmarshalOccurrenceWindow(const ControlEnvelope& envelope, ByteView publicKey,
                                                          Time now);
Result<ScheduledControlOccurrence> decodeScheduledControlOccurrence(ByteView bytes);
bool validScheduledControlPolicy(const ScheduledControlOccurrence& occurrence);
Result<ControlOccurrenceRevocation> UnmarshalOccurrenceRevocation(const ControlEnvelope& envelope);
Result<CommandSequenceTombstoneBatch> UnmarshalCommandSequenceTombstoneBatch(const ControlEnvelope& envelope,
                                                                             ByteView publicKey);
Result<CommandSequenceTombstone> decodeCommandSequenceTombstone(ByteView bytes);
Result<NodeUpgradeDirective> UnmarshalNodeUpgradeDirective(const ControlEnvelope& envelope);

// The signing key identifier of a signed window or tombstone batch (field 3
// or 4), so the caller can resolve the key before decoding.
Result<std::string> signedDocumentKeyID(const ControlEnvelope& envelope);

// The digest an occurrence's ActionSHA256 must equal.
std::array<std::uint8_t, 32> scheduledActionSHA256(const ScheduledControlOccurrence& occurrence);

}  // namespace qb::gamehost
