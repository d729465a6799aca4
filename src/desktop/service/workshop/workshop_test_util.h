// What the Workshop tests share: a signed acquisition wired as the control
// server sends it.
#pragma once

#include <gtest/gtest.h>

#include "base/crypto/sha256.h"
#include "desktop/service/workshop/workshop_acquisition.h"
#include "gamehost/nodestate/command/command.h"
#include "modmanager/signing/signing_test_util.h"
#include "modmanager/wire/commands.h"

namespace qb::desktop::service {

// Turns on the features an acquisition needs in features, then makes the
// command that carries acquired and the authority the host's lookup answers
// for it, at protocol minor 34 and the epochs 3 and 4.
inline void wireAcquisition(const mm::signing::AcquisitionAuthorization& acquired, mm::modwire::Features& features,
                            gamehost::Command& command, workshopAuthority& authority) {
  namespace signing = mm::signing;
  namespace tu = mm::signing::testutil;
  const signing::Scope& s = acquired.Binding.Scope;
  const mm::modwire::Binding binding{s.HostID, s.InstanceID, s.CommandID, s.OperationID, *s.Attempt.Uint64(),
                                     *s.CommandSequence.Uint64()};
  features.Management = features.WorkshopAcquisition = features.WorkshopCheckProgress = true;
  const signing::Envelope envelope = tu::Sign(signing::PurposeWorkshopAcquisition, tu::CanonicalOf(acquired));
  mm::modwire::Command wired{binding, mm::modwire::AcquireWorkshopContent{*envelope.WireAuthorization()}};
  auto encoded = mm::modwire::EncodeCommand(wired, features, 34);
  ASSERT_TRUE(encoded) << encoded.error().Message();

  command = gamehost::Command{};
  command.ID = s.CommandID.String();
  command.HostID = s.HostID.String();
  command.TargetID = s.InstanceID.String();
  command.Sequence = binding.CommandSequence;
  command.Type = gamehost::CommandType::AcquireWorkshopContentV1;
  command.CredentialEpoch = 3;
  command.PermissionEpoch = 4;
  command.Payload = gamehost::ModManagementPayload{encoded->Bytes};

  authority = workshopAuthority{};
  authority.Binding = binding;
  authority.Principal = {s.AccountID, acquired.Binding.SessionRevision};
  authority.Grant.Context = tu::MutableContext();
  authority.Grant.AuthorizationRevision = s.AuthorizationRevision;
  authority.OwnershipRevision = s.OwnershipRevision;
  authority.CredentialEpoch = 3;
  authority.PermissionEpoch = 4;
  authority.Kind = 27;
  authority.BodySHA256 = crypto::Sha256Sum(encoded->Bytes);
  authority.Minor = 34;
  authority.Features = features;
  authority.Scope = "TEST";
  authority.TrustRevision = tu::Dec(4);
  authority.Acquisition = mm::hostcontrol::WorkshopAuthority{false, acquired.Binding, tu::Id(40), false, 5};
}

}  // namespace qb::desktop::service
