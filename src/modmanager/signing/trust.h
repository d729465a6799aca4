// What a signature check asks of the trust data: the purposes a mod
// document can be signed for, the query for one key and the record that
// answers it, and ModTrust, the role the verifier calls. They cross the mod
// manager's ports and are declared there; the names here are the ones the
// signing code reads them by.
#pragma once

#include "modmanager/ports/ports.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::signing {

using ports::ModSignaturePurpose;
using ports::ModTrust;
using ports::ModTrustQuery;
using ports::ModTrustRecord;

using ports::PurposeIntegration;
using ports::PurposeNativeRecovery;
using ports::PurposePlan;
using ports::PurposeRecovery;
using ports::PurposeSource;
using ports::PurposeWorkshopAcquisition;

}  // namespace qb::modmanager::signing
