// The protobuf-wire forms of the deletion records, as command checkpoints
// and results carry them to the control server. Each encoder validates its
// record first and returns ErrInvalid and no bytes when it fails.
#pragma once

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "gamehost/nodestate/deletionwire/deletionwire.h"

namespace qb::gamehost::deletionwire {

using encoding::Bytes;

// A directory deletion sample (fields 1 to 14; the totals only when known,
// the blocked reason only when set).
Result<Bytes> MarshalProgress(const Progress& p);
// A direct deletion sample, version 3 only: field 6 carries CompletedEntries.
Result<Bytes> MarshalDirectProgress(const Progress& p);
Result<Bytes> MarshalEvidence(const Evidence& e);
Result<Bytes> MarshalAbsenceEvidence(const AbsenceEvidence& e);
Result<Bytes> MarshalDirectOutcome(const DirectOutcome& o);

}  // namespace qb::gamehost::deletionwire
