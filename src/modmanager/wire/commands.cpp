/*
 * Turns typed mod commands into their wire bytes and back. Encoding validates the binding and
 * payload, checks what the session negotiated, then writes the binding as field 1 and lets the
 * payload append its own fields from 2 upward. Decoding picks a field shape by control type,
 * parses, compares the binding with the expected one and builds the payload. It then passes the
 * result through the encoder, so the value checks and feature gates are written once and hold in
 * both directions.
 */
#include "modmanager/wire/commands.h"

#include <algorithm>
#include <string_view>

#include "modmanager/wire/internal.h"

namespace qb::modmanager::modwire {

namespace {

using domain::ErrInvalidValue;

// One letter per field, counted from 1: b is read as bytes, v as a number, r as repeated text.
// Type 26 has no shape here, so DecodeCommand refuses it with ErrInvalidValue although it lies
// within 22 to 27.
std::string_view shapeOf(std::uint32_t control_type) {
  switch (control_type) {
    case 22: return "bbbvrr";
    case 23: return "bv";
    case 24: return "bvb";
    case 25: return "b";
    case 27: return "bb";
    default: return {};
  }
}

// The payload of the parsed fields of a command of control_type.
Result<Payload> payloadOf(std::uint32_t control_type, const fields& f) {
  // A type needs a case both here and in shapeOf, and the accessors used must match the letters of
  // its shape. Numbers and lists are taken as they come; their ranges are checked later, by
  // validate.
  switch (control_type) {
    case 22: {
      ApplyPlan p;
      const ByteView sha = f.view(2);
      // The target array has a fixed size, so the length must match before the copy: a longer
      // field would write past its end and a shorter one would leave zeros.
      if (sha.size() != p.PlanSHA256.size()) return Fail(ErrInvalidValue);
      std::copy(sha.begin(), sha.end(), p.PlanSHA256.begin());
      p.SignedPlan = QB_TRY(decodeAuthorization(f.view(3)));
      p.ExpectedGeneration = f.number(4);
      p.RequiredFamilies = f.texts(5);
      p.RequiredDrivers = f.texts(6);
      return Payload(std::move(p));
    }
    case 23: return Payload(CancelOperation{.ExpectedRevision = f.number(2)});
    case 24: {
      ResumeRecovery p;
      p.CompensationAuthorization = QB_TRY(decodeAuthorization(f.view(3)));
      p.RecoveryRevision = f.number(2);
      return Payload(std::move(p));
    }
    case 25: return Payload(SyncState{});
    case 27: {
      AcquireWorkshopContent p;
      p.Authorization = QB_TRY(decodeAuthorization(f.view(2)));
      return Payload(std::move(p));
    }
    default: return Fail(ErrInvalidValue);
  }
}

}  // namespace

// Starts at field 2 because EncodeCommand has already written the binding as field 1. The lists
// keep the order they were given in, one field per entry, so an empty driver list adds no bytes.
void ApplyPlan::marshal(Bytes& out) const {
  blob(out, 2, PlanSHA256);
  blob(out, 3, encodeAuthorization(SignedPlan));
  integer(out, 4, ExpectedGeneration);
  for (const std::string& family : RequiredFamilies) textField(out, 5, family);
  for (const std::string& driver : RequiredDrivers) textField(out, 6, driver);
}

Error ApplyPlan::validate() const {
  QB_CHECK(SignedPlan.ValidateStructure(PurposePlan));
  // At least one family is required, while the driver list may be empty, so only the families get
  // this test.
  if (!bounded(ExpectedGeneration) || RequiredFamilies.empty()) return ErrInvalidValue;
  if (!validSet(RequiredFamilies, KnownFamilies()) || !validSet(RequiredDrivers, KnownDrivers())) {
    return ErrInvalidValue;
  }
  return {};
}

void CancelOperation::marshal(Bytes& out) const { integer(out, 2, ExpectedRevision); }

Error CancelOperation::validate() const { return bounded(ExpectedRevision) ? Error() : ErrInvalidValue; }

void ResumeRecovery::marshal(Bytes& out) const {
  integer(out, 2, RecoveryRevision);
  blob(out, 3, encodeAuthorization(CompensationAuthorization));
}

Error ResumeRecovery::validate() const {
  if (!bounded(RecoveryRevision)) return ErrInvalidValue;
  // Naming the purpose here keeps an authorization made out for a plan from being accepted for a
  // recovery.
  return CompensationAuthorization.ValidateStructure(PurposeRecovery);
}

void AcquireWorkshopContent::marshal(Bytes& out) const { blob(out, 2, encodeAuthorization(Authorization)); }

Error AcquireWorkshopContent::validate() const { return Authorization.ValidateStructure(PurposeWorkshopAcquisition); }

Result<EncodedCommand> EncodeCommand(const Command& command, const Features& features, std::uint32_t minor) {
  if (command.Binding.Validate() || std::holds_alternative<std::monostate>(command.Payload)) {
    return Fail(ErrInvalidValue);
  }
  return std::visit(
      [&](const auto& payload) -> Result<EncodedCommand> {
        using P = std::decay_t<decltype(payload)>;
        // std::visit compiles this lambda for every alternative, and monostate has no validate or
        // marshal, so the branch must exist even though an empty payload was refused above.
        if constexpr (std::is_same_v<P, std::monostate>) {
          return Fail(ErrInvalidValue);
        } else {
          QB_CHECK(payload.validate());
          if constexpr (std::is_same_v<P, AcquireWorkshopContent>) {
            // Whatever error the gate gives, the caller sees CapabilityUnavailable.
            if (RequireAcquisition(minor, features)) return Fail(CapabilityUnavailable);
          }
          if constexpr (std::is_same_v<P, ApplyPlan>) {
            QB_CHECK(requireFeatures(minor, payload.RequiredFamilies, payload.RequiredDrivers, features));
          } else {
            // Other payloads name no families or drivers but still have to pass the session check.
            QB_CHECK(requireFeatures(minor, {}, {}, features));
          }
          EncodedCommand out;
          out.ControlType = payload.commandType();
          out.PayloadField = CommandTag(out.ControlType);
          blob(out.Bytes, 1, encodeBinding(command.Binding));
          payload.marshal(out.Bytes);
          return out;
        }
      },
      command.Payload);
}

Result<Command> DecodeCommand(std::uint32_t control_type, std::uint32_t payload_field, ByteView bytes,
                              std::uint32_t minor, const Binding& expected, const Features& features) {
  if (control_type < 22 || control_type > 27) return Fail(CapabilityUnavailable);
  // The type and the field must agree: type 23 is accepted only in field 31.
  if (payload_field != CommandTag(control_type)) return Fail(ErrInvalidValue);
  if (expected.Validate()) return Fail(ErrInvalidValue);
  const std::string_view shape = shapeOf(control_type);
  if (shape.empty()) return Fail(ErrInvalidValue);
  fields f = QB_TRY(parse(bytes, shape));
  auto [binding, err] = decodeBinding(f.view(1));
  // A binding that decodes well but differs in any member, such as Attempt 2 where 1 is expected,
  // is refused like a malformed one.
  if (err || binding != expected) return Fail(ErrInvalidValue);
  // Not inside the initializer: leaving a statement expression there would
  // skip the destructor of the member already built.
  Payload payload = QB_TRY(payloadOf(control_type, f));
  Command command{.Binding = std::move(binding), .Payload = std::move(payload)};
  // Called for its checks alone, and the encoded bytes are dropped. Without it, an out-of-range
  // revision, an unknown family or a feature that was not negotiated would reach the caller.
  QB_CHECK(EncodeCommand(command, features, minor));
  return command;
}

}  // namespace qb::modmanager::modwire
