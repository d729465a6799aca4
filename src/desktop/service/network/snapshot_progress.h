// The two judgements of one snapshot against an earlier one of the same
// room that the synchronisation, the anti-rollback watermark and the
// in-place transport policy update rest on: whether both authorise the same
// tunnel data plane, and whether the newer one moves nothing back.
#pragma once

#include "base/error/error.h"
#include "desktop/service/networksnapshot/network_snapshot.h"

namespace qb::desktop::service {

inline const Error ErrSnapshotVersionContentMismatch = Error::New("SNAPSHOT_VERSION_CONTENT_MISMATCH");
inline const Error ErrTransportPolicyStale = Error::New("transport policy generation or revision is stale");
inline const Error ErrTransportPolicyRootChanged = Error::New("transport policy root authorization changed");

// The same schema, target, room, own address, network key revision, peers
// and game hosts (every field, in list order). Transport fields (relays,
// STUN, policy, admissions, versions, times) do not count.
bool sameTunnelDataPlaneAuthorization(const SignedNetworkSnapshot& previous, const SignedNetworkSnapshot& incoming);

// ErrTransportPolicyStale when incoming moves back the schema or
// configuration version, or within one schema the session generation,
// network key revision, schedule epoch, quota revision, free cohort or an
// admission's versions. SnapshotRevision is the callers' to judge.
Error validateSnapshotProgress(const SignedNetworkSnapshot& previous, const SignedNetworkSnapshot& incoming);

}  // namespace qb::desktop::service
