// The mod commands the control server sends inside control commands 22 to
// 27 (and the desktop relays), as the game host decodes them: the binding of
// the attempt, the signed authorization and each type's payload. The first
// byte picks the control type, the session's minor and whether the attempt
// the caller expects is the seeds' one or the one the bytes name (so the
// checks after the binding's equality are reached from any binding). Fields
// may arrive in any order, so the bytes need not be the command's encoding;
// but a command decoded encodes, its encoding decodes to the same command,
// and encoding that gives the same bytes again: one encoding a command,
// whose digest is its fingerprint.
#include <array>
#include <cstddef>
#include <cstdint>

#include "base/wire/wire.h"
#include "modmanager/wire/commands.h"
#include "modmanager/wire/fields.h"
#include "modmanager/wire/internal.h"
#include "modmanager/wire/wire_test_values.h"
#include "support/fuzz_fault.h"

namespace {

using namespace qb::modmanager::modwire;

constexpr std::array<std::uint32_t, 6> kTypes = {22, 23, 24, 25, 26, 27};
constexpr std::array<std::uint32_t, 4> kMinors = {35, 33, 32, 31};

// The bytes of field 1 when the message starts with it.
ByteView firstField(ByteView bytes) {
  qb::wire::Reader reader(bytes);
  auto tag = reader.ReadTag();
  if (!tag || tag->number != 1 || tag->type != qb::wire::WireType::Bytes) return {};
  auto value = reader.ReadLengthDelimited();
  return value ? *value : ByteView();
}

// The native recovery binding the bytes carry, when they do.
NativeRecoveryBinding recoveryBindingOf(ByteView bytes) {
  NativeRecoveryBinding b;
  auto f = parse(firstField(bytes), "bbbbbbvv");
  if (!f) return b;
  return NativeRecoveryBinding{.HostID = f->text(1),
                               .InstanceID = f->text(2),
                               .CommandID = f->text(3),
                               .ApplicationID = f->text(4),
                               .StartCommandID = f->text(5),
                               .RecoveryJobID = f->text(6),
                               .Attempt = f->number(7),
                               .CommandSequence = f->number(8)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint32_t type = kTypes[(data[0] & 7) % kTypes.size()];
  const std::uint32_t minor = kMinors[(data[0] >> 3) & 3];
  const bool ownBinding = (data[0] & 0x20) != 0;
  const ByteView bytes(data + 1, size - 1);
  const Features features = testutil::AllFeatures();
  const std::uint32_t field = CommandTag(type);

  if (type == 26) {
    const NativeRecoveryBinding expected =
        ownBinding ? recoveryBindingOf(bytes) : testutil::ValidNativeRecoveryBinding();
    auto command = DecodeNativeRecoveryCommand(type, field, bytes, minor, expected, features);
    if (!command) return 0;
    if (!(command->Binding == expected)) qb::test::FuzzFault("native recovery command decoded another binding");
    auto again = EncodeNativeRecoveryCommand(*command, features, minor);
    if (!again) qb::test::FuzzFault("decoded native recovery command does not encode", again.error());
    if (again->ControlType != type || again->PayloadField != field) {
      qb::test::FuzzFault("native recovery command encodes under another type or field");
    }
    auto back = DecodeNativeRecoveryCommand(type, field, again->Bytes, minor, expected, features);
    if (!back) qb::test::FuzzFault("native recovery command's own encoding does not decode", back.error());
    if (!(*back == *command)) qb::test::FuzzFault("native recovery command's encoding decodes to another");
    auto twice = EncodeNativeRecoveryCommand(*back, features, minor);
    if (!twice || twice->Bytes != again->Bytes) qb::test::FuzzFault("native recovery command has two encodings");
    return 0;
  }

  Binding expected = testutil::ValidBinding();
  if (ownBinding) {
    // The binding the bytes name, whatever its validity.
    expected = decodeBinding(firstField(bytes)).first;
  }
  auto command = DecodeCommand(type, field, bytes, minor, expected, features);
  if (!command) return 0;
  if (!(command->Binding == expected)) qb::test::FuzzFault("mod command decoded another binding");
  auto again = EncodeCommand(*command, features, minor);
  if (!again) qb::test::FuzzFault("decoded mod command does not encode", again.error());
  if (again->ControlType != type || again->PayloadField != field) {
    qb::test::FuzzFault("mod command encodes under another type or field");
  }
  auto back = DecodeCommand(type, field, again->Bytes, minor, expected, features);
  if (!back) qb::test::FuzzFault("mod command's own encoding does not decode", back.error());
  if (!(*back == *command)) qb::test::FuzzFault("mod command's encoding decodes to another");
  auto twice = EncodeCommand(*back, features, minor);
  if (!twice || twice->Bytes != again->Bytes) qb::test::FuzzFault("mod command has two encodings");
  return 0;
}
