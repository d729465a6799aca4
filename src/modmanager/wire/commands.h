// The mod commands the control server sends in control command types 22 to
// 25 and 27, and their one canonical encoding. The game host journals a
// command's bytes as they arrived; DecodeCommand turns them into a typed,
// fully checked command only when they are bound to the expected attempt and
// the session negotiated what the command needs, and runs the result back
// through EncodeCommand so the encoder's checks apply to what was received.
// Native recovery (type 26) has a decoder of its own.
//
//   auto enc = QB_TRY(EncodeCommand(cmd, features, minor));
//   // enc.ControlType 22, enc.PayloadField 30, enc.Bytes
//   Command back = QB_TRY(DecodeCommand(22, 30, enc.Bytes, minor, cmd.Binding, features));
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "base/error/error.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/features.h"

namespace qb::modmanager::modwire {

// Type 22, shape "bbbvrr".
struct ApplyPlan {
  std::array<std::uint8_t, 32> PlanSHA256{};
  SignedAuthorization SignedPlan;  // purpose "MOD_PLAN_V1"
  std::uint64_t ExpectedGeneration = 0;
  std::vector<std::string> RequiredFamilies;  // 1 to 5 known families, none twice
  std::vector<std::string> RequiredDrivers;   // 0 to 5 known drivers, none twice

  std::uint32_t commandType() const { return 22; }
  void marshal(Bytes& out) const;
  Error validate() const;
  friend bool operator==(const ApplyPlan&, const ApplyPlan&) = default;
};

// Type 23, shape "bv".
struct CancelOperation {
  std::uint64_t ExpectedRevision = 0;

  std::uint32_t commandType() const { return 23; }
  void marshal(Bytes& out) const;
  Error validate() const;
  friend bool operator==(const CancelOperation&, const CancelOperation&) = default;
};

// Type 24, shape "bvb".
struct ResumeRecovery {
  std::uint64_t RecoveryRevision = 0;
  SignedAuthorization CompensationAuthorization;  // purpose "MOD_RECOVERY_V1"

  std::uint32_t commandType() const { return 24; }
  void marshal(Bytes& out) const;
  Error validate() const;
  friend bool operator==(const ResumeRecovery&, const ResumeRecovery&) = default;
};

// Type 25, shape "b": the binding alone.
struct SyncState {
  std::uint32_t commandType() const { return 25; }
  void marshal(Bytes&) const {}
  Error validate() const { return {}; }
  friend bool operator==(const SyncState&, const SyncState&) = default;
};

// Type 27, shape "bb".
struct AcquireWorkshopContent {
  SignedAuthorization Authorization;  // purpose "MOD_WORKSHOP_ACQUISITION_V1"

  std::uint32_t commandType() const { return 27; }
  void marshal(Bytes& out) const;
  Error validate() const;
  friend bool operator==(const AcquireWorkshopContent&, const AcquireWorkshopContent&) = default;
};

// The closed set of mod command payloads; monostate is no payload, which the
// encoder refuses.
using Payload = std::variant<std::monostate, ApplyPlan, CancelOperation, ResumeRecovery, SyncState,
                             AcquireWorkshopContent>;

struct Command {
  modwire::Binding Binding;
  modwire::Payload Payload;

  friend bool operator==(const Command&, const Command&) = default;
};

// The native recovery command (control type 26), which is not a payload of
// Command: its own binding, the recovery revision it restores under and its
// "MOD_NATIVE_RECOVERY_V1" authorization.
struct NativeRecoveryCommand {
  NativeRecoveryBinding Binding;
  std::uint64_t RecoveryRevision = 0;
  SignedAuthorization Authorization;

  friend bool operator==(const NativeRecoveryCommand&, const NativeRecoveryCommand&) = default;
};

struct EncodedCommand {
  std::uint32_t ControlType = 0;
  std::uint32_t PayloadField = 0;
  modwire::Bytes Bytes;
};

// The native recovery gate: minor 32, valid features with Management,
// NativeApplication and the drivers PALWORLD_WORKSHOP_V1 and INI_REPEAT_V1.
Error requireNativeRecovery(std::uint32_t minor, const Features& features);

// Control type 26 in payload field 34: field 1 the binding (shape
// "bbbbbbvv"), field 2 the recovery revision, field 3 the authorization.
// ErrInvalidValue for an invalid command, CapabilityUnavailable without the
// native recovery gate.
Result<EncodedCommand> EncodeNativeRecoveryCommand(const NativeRecoveryCommand& command, const Features& features,
                                                   std::uint32_t minor);
// The command in bytes, its binding equal to expected in every member and
// re-encoded as a check; an empty command on any failure.
Result<NativeRecoveryCommand> DecodeNativeRecoveryCommand(std::uint32_t control_type, std::uint32_t payload_field,
                                                          ByteView bytes, std::uint32_t minor,
                                                          const NativeRecoveryBinding& expected,
                                                          const Features& features);

// The command's one encoding: field 1 the binding as a nested message, then
// the payload's fields in ascending order. ErrInvalidValue for an invalid
// binding or payload, CapabilityUnavailable when the session did not
// negotiate what the command needs.
Result<EncodedCommand> EncodeCommand(const Command& command, const Features& features, std::uint32_t minor);

// The command in bytes, checked against the attempt the caller expects and
// the negotiated features. CapabilityUnavailable for a control type outside
// 22 to 27 or a feature not negotiated; ErrInvalidValue for everything else.
Result<Command> DecodeCommand(std::uint32_t control_type, std::uint32_t payload_field, ByteView bytes,
                              std::uint32_t minor, const Binding& expected, const Features& features);

}  // namespace qb::modmanager::modwire
