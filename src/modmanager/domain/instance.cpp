#include "modmanager/domain/instance.h"

#include "modmanager/domain/errors.h"

namespace qb::modmanager::domain {

Error Permissions::Validate() const { return Manage && !View ? ErrInvalidValue : Error(); }

Error InstanceContext::Validate() const {
  QB_CHECK(InstanceID.Validate());
  QB_CHECK(HostID.Validate());
  if (!validKey(GameID) || !validKey(RuntimeVariant) || !validKey(Arch)) return ErrInvalidValue;
  if (OS != kOSWindows && OS != kOSLinux) return ErrInvalidValue;
  if (BuildIdentity && !validText(*BuildIdentity)) return ErrInvalidValue;
  QB_CHECK(InstanceRevision.Validate());
  QB_CHECK(ConfigRevision.Validate());
  QB_CHECK(ModGeneration.Validate());
  QB_CHECK(OwnerMode.Validate());
  QB_CHECK(ProcessState.Validate());
  return Permissions.Validate();
}

Error InstanceContext::RequireView() const {
  QB_CHECK(Validate());
  if (!Permissions.View) return CodeNotFound.AsError();
  return {};
}

Error InstanceContext::RequireMutation() const {
  QB_CHECK(Validate());
  if (!Permissions.View || !Permissions.Manage) return CodeNotFound.AsError();
  if (OwnerMode != "NEW") return CodeOwnershipConflict.AsError();
  if (ProcessState != "STOPPED") return CodeInstanceNotStopped.AsError();
  if (!BuildIdentity) return CodeCapabilityUnavailable.AsError();
  return {};
}

}  // namespace qb::modmanager::domain
