// Rotation of a bound node's credential pair to the next epoch, in three
// journaled steps: record the intent with a signing request for the new key,
// store the pair the control server issues for it as pending, then promote
// the pending pair to the installed one while advancing the identity's
// epoch. Each step repeated with the same data returns what is stored;
// with other data it is refused. The unfinished rotation is the singleton
// row pending_credential_rotation.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::gamehost {

struct PendingCredentialRotation {
  NodeKind Kind;
  std::string HostID;
  std::string NodeID;  // equal to HostID
  std::string OwnerAccountID;
  std::string OwnerProfileID;  // empty for REMOTE
  // The identity's epoch when the rotation began; the new pair has this + 1.
  std::uint64_t RequestedEpoch = 0;
  std::vector<std::uint8_t> CSR;  // DER, 1 to 12,288 bytes; not parsed here
  crypto::Sha256Digest CSRSHA256{};
  std::string NewAuthenticationSecretRef;
  Time CreatedAt{};
  std::optional<InstalledCredentialPair> Pair;  // once issued
  friend bool operator==(const PendingCredentialRotation&, const PendingCredentialRotation&) = default;
};

// The pair a connection should present.
struct PresentedCredential {
  InstalledCredentialPair Pair;
  bool Pending = false;  // true while the pair is the pending one
};

// Records the intent (no pair) for the bound identity at its current epoch.
// Errors: "%w: credential rotation intent is invalid" (ErrInvalidCommand),
// "%w: rotation does not match the bound installation identity" and
// "%w: a different credential rotation is already pending" (ErrCredentialEpoch).
Result<PendingCredentialRotation> BeginCredentialRotation(Journal& journal, const Context& ctx,
                                                          const PendingCredentialRotation& candidate);

// The unfinished rotation; ErrRecordNotFound (unwrapped) when none.
Result<PendingCredentialRotation> LoadPendingCredentialRotation(Journal& journal, const Context& ctx);

// Stores the issued pair (epoch = current + 1, the rotation's new key) as
// pending. Errors: "%w: pending credential pair is invalid"
// (ErrInvalidCommand), "%w: credential rotation intent is missing",
// "%w: a different credential pair is already pending",
// "%w: pending pair does not match the rotation key" (ErrCredentialEpoch).
Result<PendingCredentialRotation> InstallPendingCredentialPair(Journal& journal, const Context& ctx,
                                                               const InstalledCredentialPair& candidate);

// Makes the pending pair the installed one, stamped with now (never before
// the identity's last update), advances the identity's epoch and key and
// clears the rotation. Without a pending pair it returns the identity
// unchanged. A pending pair that has expired by the promotion time is
// refused ("%w: pending credential pair has expired", ErrCredentialEpoch),
// since the installed row could never be read back.
Result<NodeIdentity> PromoteCredentialRotation(Journal& journal, const Context& ctx, Time now);

// The pending pair while one is stored, else the installed pair; each must
// agree with the identity, else ErrJournalCorrupt.
Result<PresentedCredential> CredentialCandidate(Journal& journal, const Context& ctx);

}  // namespace qb::gamehost
