// The native recovery command (control type 26): its own binding, the
// recovery revision and the signed native recovery authorization.
#include "modmanager/ports/values.h"
#include "modmanager/wire/commands.h"
#include "modmanager/wire/fields.h"
#include "modmanager/wire/internal.h"

namespace qb::modmanager::modwire {

namespace {

constexpr std::uint32_t kNativeRecoveryType = 26;
constexpr std::uint32_t kNativeRecoveryField = 34;

// The field numbers must stay in step with the shape bbbbbbvv in DecodeNativeRecoveryCommand: six
// ids as bytes, then two counters.
Bytes encodeRecoveryBinding(const NativeRecoveryBinding& b) {
  Bytes out;
  textField(out, 1, b.HostID.String());
  textField(out, 2, b.InstanceID.String());
  textField(out, 3, b.CommandID.String());
  textField(out, 4, b.ApplicationID.String());
  textField(out, 5, b.StartCommandID.String());
  textField(out, 6, b.RecoveryJobID.String());
  integer(out, 7, b.Attempt);
  integer(out, 8, b.CommandSequence);
  return out;
}

}  // namespace

// No family is required, but both drivers are. The common gate runs first and its error is
// returned as it is; the native application flag is checked on top of it.
Error requireNativeRecovery(std::uint32_t minor, const Features& features) {
  QB_CHECK(requireFeatures(minor, {}, {"PALWORLD_WORKSHOP_V1", "INI_REPEAT_V1"}, features));
  if (!features.NativeApplication) return CapabilityUnavailable;
  return {};
}

Result<EncodedCommand> EncodeNativeRecoveryCommand(const NativeRecoveryCommand& command, const Features& features,
                                                   std::uint32_t minor) {
  // Validate and ValidateStructure return an error that counts as true when something is wrong.
  // The revision must lie between 1 and 2^63 - 1, because the parser refuses larger counters.
  // These checks come before the gate, so an invalid command reports ErrInvalidValue even where
  // the feature is missing.
  if (command.Binding.Validate() || command.RecoveryRevision == 0 || !bounded(command.RecoveryRevision) ||
      command.Authorization.ValidateStructure(ports::PurposeNativeRecovery)) {
    return Fail(domain::ErrInvalidValue);
  }
  QB_CHECK(requireNativeRecovery(minor, features));
  EncodedCommand out;
  out.ControlType = kNativeRecoveryType;
  out.PayloadField = kNativeRecoveryField;
  blob(out.Bytes, 1, encodeRecoveryBinding(command.Binding));
  integer(out.Bytes, 2, command.RecoveryRevision);
  blob(out.Bytes, 3, encodeAuthorization(command.Authorization));
  return out;
}

Result<NativeRecoveryCommand> DecodeNativeRecoveryCommand(std::uint32_t control_type, std::uint32_t payload_field,
                                                          ByteView bytes, std::uint32_t minor,
                                                          const NativeRecoveryBinding& expected,
                                                          const Features& features) {
  // Here the gate comes before the content, the reverse of the encoder: a wrong control type or a
  // missing feature gives CapabilityUnavailable before any byte is parsed.
  if (control_type != kNativeRecoveryType || requireNativeRecovery(minor, features)) {
    return Fail(CapabilityUnavailable);
  }
  if (payload_field != kNativeRecoveryField || expected.Validate()) return Fail(domain::ErrInvalidValue);
  fields f = QB_TRY(parseBounded(bytes, "bvb", kMaxMessageBytes));
  // The nested binding is parsed with its own shape, so a missing, repeated or additional field
  // inside it is refused just as in the outer message.
  fields b = QB_TRY(parseBounded(f.view(1), "bbbbbbvv", kMaxMessageBytes));
  NativeRecoveryBinding binding;
  binding.HostID = domain::ID(b.text(1));
  binding.InstanceID = domain::ID(b.text(2));
  binding.CommandID = domain::ID(b.text(3));
  binding.ApplicationID = domain::ID(b.text(4));
  binding.StartCommandID = domain::ID(b.text(5));
  binding.RecoveryJobID = domain::ID(b.text(6));
  binding.Attempt = b.number(7);
  binding.CommandSequence = b.number(8);
  // The expected binding was validated above, so equality with it also vouches for the decoded
  // one, which needs no Validate of its own here.
  if (!(binding == expected)) return Fail(domain::ErrInvalidValue);
  NativeRecoveryCommand command;
  command.Binding = std::move(binding);
  command.Authorization = QB_TRY(decodeAuthorization(f.view(3)));
  command.RecoveryRevision = f.number(2);
  // What was received must be what this side would have sent.
  Result<EncodedCommand> again = EncodeNativeRecoveryCommand(command, features, minor);
  // Encoding again applies the rules that parsing does not: revision 0 satisfies the letter v,
  // which asks for presence, and is refused here, as is an authorization whose structure or
  // purpose does not fit.
  if (!again) return Fail(again.error());
  return command;
}

}  // namespace qb::modmanager::modwire
