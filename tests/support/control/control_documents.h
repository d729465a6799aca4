// What a scripted control server writes and reads besides the session's own
// frames: the signed desired-state snapshot (kind 4) and command batches
// (kind 5) it sends, the receipts (kind 6) and results (kind 8) it reads back,
// and the check of the node's signed frames (kinds 3, 9, 24 and 40) against
// the node's host key. Everything here is written from the wire tables of the
// control protocol and verified with openssl, independently of the node's
// codecs, so a test holds both sides of the protocol to one text.
//
//   test::CliEd25519Key signer;   // the key of the "control-signing" manifest
//   test::DesiredStateDocument desired{.Revision = 1, .CredentialEpoch = 1, .SigningKeyID = "control-signing-1"};
//   desired.Instances.push_back({.InstanceID = "inst-a"});
//   ASSERT_FALSE(server.Send(ControlFrameDesiredStateSnapshot, test::SignedDesiredStatePayload(desired, signer)));
//   test::CommandDocument stop = test::StopInstanceCommand("cmd-1", "inst-a", issued);
//   ASSERT_FALSE(server.Send(ControlFrameCommandBatch, test::CommandBatchPayload(1, {stop})));
//   auto receipt = test::DecodeCommandReceipt(frame.Payload);
//   EXPECT_FALSE(test::VerifyNodeFrameSignature(frame, hostPublicKey));
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/protocol/control/envelope.h"
#include "support/ed25519_cli.h"

namespace qb::test {

// One port lease of a desired instance.
struct DesiredPortLeaseDocument {
  std::string PurposeKey = "GAME";
  std::string Protocol = "UDP";
  std::uint32_t ListenPort = 27015;
  std::uint32_t JoinPort = 27015;
};

// The signed release an instance installs (desired instance field 11, the
// install payload's field 9): a UUIDv7 release, its source revision, the
// installation profile, the update policy and the 32-byte licence receipt.
struct InstallationTargetDocument {
  std::string GameReleaseID;
  std::uint64_t SourceRevision = 1;
  std::string ProfileID;
  std::string UpdatePolicy = "MANUAL_FORWARD_ONLY";
  std::vector<std::uint8_t> LicenseReceiptSHA256 = std::vector<std::uint8_t>(32, 7);
};

// One desired instance (payload field 2) with a resource policy a node
// accepts: 128 MiB, CPU weight 50, 10 % disk reserve.
struct DesiredInstanceDocument {
  std::string InstanceID;
  std::uint64_t Revision = 1;
  std::string DesiredState = "STOPPED";  // STOPPED, RUNNING or DELETED
  std::string DeletionState = "ACTIVE";
  std::string AdapterRevision = std::string(64, 'a');
  std::uint64_t ConfigRevision = 1;
  std::string AccessMode = "PUBLIC_DIRECT";
  std::vector<DesiredPortLeaseDocument> PortLeases = {DesiredPortLeaseDocument{}};
  std::uint64_t PolicyRevision = 1;
  std::uint64_t MemoryLimitBytes = 134217728;
  std::uint64_t CPUWeight = 50;
  std::uint64_t DiskReservePercent = 10;
  std::uint64_t DiskReserveBytes = 0;  // 0: none (field 5 left out)
  std::optional<InstallationTargetDocument> InstallationTarget;
  // The storage binding of an instance on a storage parent the user chose
  // (field 10): its wire bytes, as the node's storage proof named it.
  std::optional<std::vector<std::uint8_t>> StorageBinding;
};

// A safety fence of the desired state: "INSTANCE" fences an instance
// deletion, "NETWORK_ATTACHMENT" a network revocation, the other kinds a
// managed-data deletion.
struct DesiredFenceDocument {
  std::string ResourceKind = "INSTANCE";
  std::string TargetID;
  std::uint64_t Revision = 1;
  std::string Disposition = "DESTROY";
};

struct DesiredStateDocument {
  std::uint64_t Revision = 1;
  std::vector<DesiredInstanceDocument> Instances;  // in ascending identifier order
  std::vector<DesiredFenceDocument> Fences;
  std::uint64_t CredentialEpoch = 1;               // must equal the envelope's
  std::string SigningKeyID;                        // a key of the "control-signing" manifest
  std::uint64_t PermissionEpoch = 1;
};

// The kind-4 payload: the fields in their rank order, then the SHA-256 of
// everything before it (field 8) and the key's plain Ed25519 signature over
// the same bytes (field 9).
gamehost::ControlBytes SignedDesiredStatePayload(const DesiredStateDocument& desired, const CliEd25519Key& key);

// One command message of a batch. Safety types (2, 3, 13, 14, 15) carry
// priority 100 and no expiry, the others priority 60 and ExpiresAt.
struct CommandDocument {
  std::string ID;
  std::uint32_t Type = 0;
  std::string TargetID;
  std::uint64_t DesiredRevision = 1;
  std::uint64_t ExpectedActualRevision = 0;
  Time IssuedAt{};
  Time ExpiresAt{};  // zero: IssuedAt + 2 minutes for a non-safety type (a node allows 5 at most)
  std::uint64_t PermissionEpoch = 1;
  std::uint32_t DeclaredMinor = 31;
  std::string JobID;
  std::uint32_t PayloadField = 0;  // 0: none
  gamehost::ControlBytes Payload;
};

// STOP_INSTANCE (type 2) of the instance, with an empty lifecycle payload.
CommandDocument StopInstanceCommand(std::string id, std::string instance, Time issued);
// CHANGE_STORAGE_ROOT (type 16) of the host to the candidate at its revision.
CommandDocument StorageRootChangeCommand(std::string id, std::string host, std::string candidate,
                                         std::uint64_t revision, Time issued);
// APPLY_CONFIG (type 5) of the instance at the config revision: empty known
// and advanced values, no secrets, the schema revision and its config-apply
// digest.
CommandDocument ApplyConfigCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                   std::string schema_revision, Time issued);
// The same with known values (canonical JSON text of an object).
CommandDocument ApplyConfigCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                   std::string schema_revision, std::string_view known_values, Time issued);
// A secret field's value as the control server sends it: sealed to the
// host's agreement key, with its associated data's digest.
struct SealedSecretDocument {
  std::string FieldID;
  std::uint64_t HostKeyVersion = 1;
  encoding::Bytes Enc;
  encoding::Bytes Ciphertext;
  encoding::Bytes AADSHA256;
  std::uint64_t SourceConfigRevision = 1;
};
// The same with set secrets, each with its marker (the markers in field
// order, as the digest covers them).
CommandDocument ApplyConfigCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                   std::string schema_revision, std::string_view known_values,
                                   const std::vector<SealedSecretDocument>& secrets, Time issued);

// The deletion intent of a DELETE_INSTANCE, in its wire form.
struct DeletionIntentDocument {
  std::string InstanceID;
  std::string HostID;
  std::string OwnerID;
  std::int64_t DeletionRevision = 1;
  std::uint32_t DeletionScope = 2;  // 0 staged, 1 directory, 2 direct
  bool DeleteConfig = true;
  bool DeleteLiveSave = true;
  std::string RetainedDatasetID;  // scope 0 only
  // A deletion that stops a creation: the creation job and its INSTALL
  // command (both or neither; scope 2 only).
  std::string StopCreationJobID;
  std::string StopInstallCommandID;
};
// DELETE_INSTANCE (type 13) of the intent's instance, fenced at the intent's
// revision with the disposition "DESTROY".
CommandDocument DeleteInstanceCommand(std::string id, const DeletionIntentDocument& intent, Time issued);
// INSTALL_INSTANCE (type 17) of the instance: the payload of
// ApplyConfigCommand, whose configuration becomes the instance's active one.
CommandDocument InstallInstanceCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                       std::string schema_revision, Time issued);
// The same installing the signed release of the target through the
// deployment pipeline.
CommandDocument InstallReleaseCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                      std::string schema_revision, const InstallationTargetDocument& target,
                                      Time issued);
// The same applying set secrets with the configuration.
CommandDocument InstallReleaseCommand(std::string id, std::string instance, std::uint64_t config_revision,
                                      std::string schema_revision, const InstallationTargetDocument& target,
                                      const std::vector<SealedSecretDocument>& secrets, Time issued);
// UPDATE_INSTANCE (type 7) of the instance's game to the target's signed
// release, restarted afterwards when restart_after.
CommandDocument ReleaseUpdateCommand(std::string id, std::string instance, const InstallationTargetDocument& target,
                                     bool restart_after, Time issued);
// START_INSTANCE (type 1) or RESTART_INSTANCE (type 4) of the instance, with
// an empty lifecycle payload.
CommandDocument LifecycleCommand(std::uint32_t type, std::string id, std::string instance, Time issued);
// CREATE_BACKUP (type 10) of the instance as the named backup; the running
// game is not stopped for it.
CommandDocument CreateBackupCommand(std::string id, std::string instance, std::string backup_id, Time issued);
// UPDATE_INSTANCE (type 7) of the instance's game by its adapter's update
// recipe (no game release), protected by the named READY safety backup.
CommandDocument GameUpdateCommand(std::string id, std::string instance, std::string safety_backup_id,
                                  bool allow_stop, bool restart_after, Time issued);

// One scheduled maintenance occurrence of a window.
struct OccurrenceDocument {
  std::string OccurrenceID;
  std::string ScheduleID;
  std::uint64_t ScheduleRevision = 1;
  Time ScheduledAt{};
  Time StartDeadline{};
  std::string Action;
  std::string InstanceID;
  bool RequiresEmptyPlayers = false;
  bool Destructive = true;
  bool AllowStop = false;
  bool RestartAfter = false;
};
// The kind-10 payload: the occurrences of one schedule revision (in time
// order), each with the action digest the server computes over its policy
// fields, signed with the control signing key.
gamehost::ControlBytes SignedOccurrenceWindowPayload(std::uint64_t schedule_revision,
                                                     const std::vector<OccurrenceDocument>& occurrences,
                                                     const std::string& signing_key_id, const CliEd25519Key& key);

// The kind-5 payload: sequences first .. first + n - 1, one message per
// command in order.
gamehost::ControlBytes CommandBatchPayload(std::uint64_t first, const std::vector<CommandDocument>& commands);

// A failure message of a receipt or result.
struct FailureDocument {
  std::uint64_t Category = 0;
  std::string Code;
  bool Retryable = false;
};

// What receipts and results share: fields 1 to 4.
struct CommandAnswerDocument {
  std::string CommandID;
  std::uint64_t State = 0;  // receipts: 1 accepted, 2 duplicate, 3 rejected; results: the terminal state
  std::optional<FailureDocument> Failure;
  std::uint64_t ActualRevision = 0;
};

struct CommandReceiptDocument : CommandAnswerDocument {};

struct CommandResultDocument : CommandAnswerDocument {
  std::vector<std::uint8_t> TerminalStateSHA256;
  std::uint64_t Sequence = 0;
};

// Decoders of the node's kind-6 and kind-8 payloads. They refuse what the
// wire tables forbid: a missing command identifier, sequence or digest, a
// failure present on a receipt that is not rejected (or absent on one that
// is), a failure whose two code fields differ.
Result<CommandReceiptDocument> DecodeCommandReceipt(const gamehost::ControlBytes& payload);
Result<CommandResultDocument> DecodeCommandResult(const gamehost::ControlBytes& payload);

// Checks the signature of a signed node frame as the server would, with the
// node's 32-byte host public key: the heartbeat (kind 3, field 8 last), the
// actual-state snapshot (kind 9, field 10 over the tagged body), the backup
// repository inventory (kind 24, field 8 last) and the player count
// observation (kind 40, field 2 last). Nothing when the signature verifies.
Error VerifyNodeFrameSignature(const gamehost::ControlEnvelope& frame, std::span<const std::uint8_t> host_public_key);

}  // namespace qb::test
