// Arbitrary bytes through every decoder of the game host storage, repository,
// transfer, impact, console and directory messages: none may crash, every
// refusal is the one malformed-envelope error, and what a re-encodable record
// decodes to must come back unchanged through its encoder.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "desktop/ipc/message_fields.h"
#include "desktop/ipc/messages_directory.h"
#include "desktop/ipc/messages_impact.h"
#include "desktop/ipc/messages_storage.h"

namespace {

using namespace qb::desktop::ipc;

template <class R>
void check(const R& result) {
  if constexpr (std::is_same_v<R, qb::Error>) {
    if (result && result != ErrMalformedEnvelope) std::abort();
  } else {
    if (!result && result.error() != ErrMalformedEnvelope) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const ByteView payload(data, size);

  check(UnmarshalGetLocalGameHostStateRequest(payload));
  check(UnmarshalBindLocalGameHostRequest(payload));
  check(UnmarshalResetLocalGameHostRequest(payload));
  check(UnmarshalGetForeignBindingSummaryRequest(payload));
  check(UnmarshalUnbindForeignLocalGameHostRequest(payload));
  check(UnmarshalAuthorizeBackupRepositoryRequest(payload));
  check(UnmarshalGetBackupRepositoryRequest(payload));
  check(UnmarshalRevokeBackupRepositoryRequest(payload));
  check(UnmarshalChangeGameHostStorageRootRequest(payload));
  check(UnmarshalExportManagedDataItemRequest(payload));
  check(UnmarshalSignTransferEndpointRequest(payload));
  check(UnmarshalPreflightGameHostImpactRequest(payload));
  check(UnmarshalDrainGameHostInstancesRequest(payload));
  check(UnmarshalReadInstanceConsoleRequest(payload));
  check(UnmarshalInstanceStorageRequest(payload));

  auto authorization = UnmarshalRepositoryAuthorization(payload);
  check(authorization);
  if (authorization && UnmarshalRepositoryAuthorization(MarshalRepositoryAuthorization(*authorization)) != *authorization) {
    std::abort();
  }

  auto install = UnmarshalReadInstanceInstallDirectoryRequest(payload);
  check(install);
  if (install) {
    auto again = MarshalReadInstanceInstallDirectoryRequest(install->HostID, install->InstanceID);
    if (!again || !UnmarshalReadInstanceInstallDirectoryRequest(*again)) std::abort();
  }
  auto mod = UnmarshalReadModInstallDirectoryRequest(payload);
  check(mod);
  if (mod) {
    auto again = MarshalReadModInstallDirectoryRequest(mod->HostID, mod->InstanceID, mod->PackageRef);
    if (!again || !UnmarshalReadModInstallDirectoryRequest(*again)) std::abort();
  }

  // The shared reader on its own, in its strictest and its loosest forms.
  check(storageFields(payload, 6, {3, 4}, [](const MessageField&) -> qb::Error { return {}; }));
  FieldRules loose;
  loose.unlisted = UnlistedFields::IgnoreLengthDelimited;
  loose.repeated = RepeatedFields::Allow;
  loose.text = TextCheck::None;
  check(readFields(payload, loose, [](const MessageField&) -> qb::Error { return {}; }));
  return 0;
}
