// Valid records shared by the codec tests of this package.
#pragma once

#include <string>
#include <string_view>

#include "base/crypto/sha256.h"
#include "modmanager/wire/binding.h"
#include "modmanager/wire/features.h"

namespace qb::modmanager::modwire::testutil {

// Each id ends in a different digit, so a codec that swaps two fields yields a record that no
// longer compares equal.
inline Binding ValidBinding() {
  return Binding{.HostID = "018f3a4e-7b1c-7d2e-9f00-000000000001",
                 .InstanceID = "018f3a4e-7b1c-7d2e-9f00-000000000002",
                 .CommandID = "018f3a4e-7b1c-7d2e-9f00-000000000003",
                 .OperationID = "018f3a4e-7b1c-7d2e-9f00-000000000004",
                 .Attempt = 1,
                 .CommandSequence = 7};
}

// Shares the host, instance and command ids with ValidBinding, but its sequence is 9 instead of 7
// and its further ids end in 5, 6 and 7.
inline NativeRecoveryBinding ValidNativeRecoveryBinding() {
  return NativeRecoveryBinding{.HostID = "018f3a4e-7b1c-7d2e-9f00-000000000001",
                               .InstanceID = "018f3a4e-7b1c-7d2e-9f00-000000000002",
                               .CommandID = "018f3a4e-7b1c-7d2e-9f00-000000000003",
                               .ApplicationID = "018f3a4e-7b1c-7d2e-9f00-000000000005",
                               .StartCommandID = "018f3a4e-7b1c-7d2e-9f00-000000000006",
                               .RecoveryJobID = "018f3a4e-7b1c-7d2e-9f00-000000000007",
                               .Attempt = 1,
                               .CommandSequence = 9};
}

// The digest is computed from the body passed in, so a record with another body stays consistent.
// The signature is 64 filler bytes and does not sign the body: it suits checks of structure, not
// of signatures.
inline SignedAuthorization Authorization(std::string_view purpose, std::string_view body = "{\"plan\":1}") {
  SignedAuthorization a;
  a.Purpose = std::string(purpose);
  a.KeyID = "mod-plan-key:2024";
  a.Body = encoding::ToBytes(body);
  a.Signature = Bytes(64, 0x5a);
  const crypto::Sha256Digest sum = crypto::Sha256Sum(ByteView(a.Body));
  // SHA-256 gives 32 bytes, the length that decodeAuthorization demands.
  a.BodySHA256 = Bytes(sum.begin(), sum.end());
  return a;
}

// Everything a minor-35 session can negotiate.
inline Features AllFeatures() {
  // Each call returns a new value, so a test can switch off one feature without affecting others.
  Features f;
  f.Management = true;
  f.WorkshopAcquisition = true;
  f.WorkshopCheckProgress = true;
  f.WorkshopDiagnostics = true;
  f.Families = KnownFamilies();
  f.Drivers = KnownDrivers();
  f.NativeApplication = true;
  f.DirectoryExactFiles = true;
  f.NativeFirstInstall = true;
  f.DynamicCOSMirror = true;
  f.WorkshopMutableData = true;
  return f;
}

}  // namespace qb::modmanager::modwire::testutil
