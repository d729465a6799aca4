// Runs the snapshot, manifest and signing-key decoders on arbitrary bytes. A
// decoded snapshot must keep the input as its payload with the unsigned part
// as a prefix, and its canonical form must decode again to a snapshot with
// the same canonical and configuration encodings; a decoded signing key
// must come back unchanged from its canonical bytes and its signature.
#include <algorithm>
#include <cstdint>
#include <cstdlib>

#include "base/wire/wire.h"
#include "desktop/service/networksnapshot/network_snapshot.h"

namespace {

using namespace qb;
using namespace qb::desktop::service;

void checkSnapshot(encoding::ByteView input) {
  auto snapshot = unmarshalSignedNetworkSnapshot(input);
  if (!snapshot) {
    if (snapshot.error() != ErrSnapshotInvalid) std::abort();
    return;
  }
  if (!std::equal(input.begin(), input.end(), snapshot->Payload.begin(), snapshot->Payload.end())) std::abort();
  const auto& prefix = snapshot->unsignedPayload;
  if (prefix.size() >= input.size() || !std::equal(prefix.begin(), prefix.end(), input.begin())) std::abort();
  if (snapshotWireSchema(input).value_or(0) != snapshot->SchemaVersion) std::abort();

  encoding::Bytes canonical = marshalUnsignedNetworkSnapshot(*snapshot);
  wire::AppendBytesField(canonical, 15, snapshot->Signature);
  auto again = unmarshalSignedNetworkSnapshot(canonical);
  if (!again) std::abort();
  if (marshalUnsignedNetworkSnapshot(*again) != again->unsignedPayload) std::abort();
  if (again->unsignedPayload != marshalUnsignedNetworkSnapshot(*snapshot)) std::abort();
  if (marshalNetworkConfiguration(*again) != marshalNetworkConfiguration(*snapshot)) std::abort();
}

void checkSigningKey(encoding::ByteView input) {
  auto key = unmarshalSnapshotSigningKey(input);
  if (!key) return;
  encoding::Bytes canonical = marshalUnsignedSnapshotSigningKey(*key);
  wire::AppendBytesField(canonical, 7, key->RootSignature);
  auto again = unmarshalSnapshotSigningKey(canonical);
  if (!again || *again != *key) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  encoding::ByteView input(data, size);
  checkSnapshot(input);
  checkSigningKey(input);
  auto match = unmarshalSnapshotSigningKeyManifest(input, "key-a");
  if (match && match->KeyID != "key-a") std::abort();
  return 0;
}
