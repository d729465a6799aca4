// The node's persistent identity and the credential pair the control server
// issued to it: two singleton rows of the game host journal. The identity is
// created unclaimed with references to three keys in the secret store (the
// keys never enter the journal), is bound to a host by installing a pair,
// and is read back fully validated. ResetLocalInstallation clears every
// table but the few that outlive a local installation.
//
//   auto id = EnsureNodeIdentity(journal, ctx, candidate);   // UNCLAIMED
//   auto bound = InstallLocalCredentialPair(journal, ctx, pair);
//   auto pair = LoadInstalledCredentialPair(journal, ctx);   // or ErrRecordNotFound
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

// "LOCAL": the game host this service runs for the desktop application,
// owned by an account and one of its profiles. "REMOTE": owned by an
// account alone.
using NodeKind = std::string;
inline constexpr std::string_view NodeKindLocal = "LOCAL";
inline constexpr std::string_view NodeKindRemote = "REMOTE";

using NodeBindingState = std::string;
inline constexpr std::string_view NodeUnclaimed = "UNCLAIMED";
inline constexpr std::string_view NodeBound = "BOUND";
inline constexpr std::string_view NodeRevoked = "REVOKED";

// What the node state operations report for a journal they cannot use.
inline const Error ErrJournalUnavailable = Error::New("game host journal is unavailable");

using Fingerprint = std::array<std::uint8_t, 32>;

struct NodeIdentity {
  NodeKind Kind;
  std::string InstallationID;
  std::string NodeID;          // equal to HostID once bound
  std::string HostID;          // empty while unclaimed
  std::string OwnerAccountID;  // empty while unclaimed
  std::string OwnerProfileID;  // empty while unclaimed, always for REMOTE
  NodeBindingState BindingState;
  std::uint64_t CredentialEpoch = 0;
  std::string AuthenticationSecretRef;
  std::string SigningSecretRef;
  std::string AgreementSecretRef;
  Time CreatedAt{};
  Time UpdatedAt{};
  friend bool operator==(const NodeIdentity&, const NodeIdentity&) = default;
};

struct InstalledCredentialPair {
  NodeKind Kind;
  std::string HostID;
  std::string NodeID;  // equal to HostID
  std::string OwnerAccountID;
  std::string OwnerProfileID;  // empty for REMOTE
  std::uint64_t CredentialEpoch = 0;
  std::string AuthenticationSecretRef;
  std::vector<std::uint8_t> BundleJSON;  // as the server issued it
  Fingerprint ControlFingerprint{};
  Fingerprint TransferFingerprint{};
  std::string ControlEndpoint;
  std::string TransferEndpoint;
  Time ExpiresAt{};
  Time InstalledAt{};
  friend bool operator==(const InstalledCredentialPair&, const InstalledCredentialPair&) = default;
};

// Stores a new unclaimed identity (an empty kind is LOCAL; times are stored
// and returned in whole milliseconds), or returns the stored one unchanged
// when it has the same kind, installation ID, node ID and key references.
// Errors: "%w: node identity is invalid" / "%w: new node identity must be
// unclaimed" (ErrInvalidCommand), "%w: installation identity already exists"
// (ErrSequenceConflict), ErrJournalCorrupt.
Result<NodeIdentity> EnsureNodeIdentity(Journal& journal, const Context& ctx, const NodeIdentity& candidate);

// The stored identity; ErrRecordNotFound (unwrapped) when none exists.
Result<NodeIdentity> LoadNodeIdentity(Journal& journal, const Context& ctx);

// Binding needs a complete credential pair: always refused with
// "%w: complete credential pair is required" (ErrCredentialEpoch).
Result<NodeIdentity> BindLocalHost(Journal& journal, const Context& ctx, std::string_view host_id,
                                   std::string_view credential_node_id, std::uint64_t credential_epoch);

// Installs a pair and binds the identity to its host, or recognises the
// same pair installed again (nothing written). The pair's kind must be LOCAL
// (or empty) / REMOTE with no owner profile, else ErrInvalidCommand.
// Errors: "%w: node credential pair is invalid" (ErrInvalidCommand),
// "%w: node credential pair cannot replace current identity" and
// "%w: credential epoch is already bound to another pair" (ErrCredentialEpoch).
Result<NodeIdentity> InstallLocalCredentialPair(Journal& journal, const Context& ctx,
                                                const InstalledCredentialPair& pair);
Result<NodeIdentity> InstallRemoteCredentialPair(Journal& journal, const Context& ctx,
                                                 const InstalledCredentialPair& pair);

// The installed pair, verified against its digest and checks;
// ErrRecordNotFound (unwrapped) while the node is not bound.
Result<InstalledCredentialPair> LoadInstalledCredentialPair(Journal& journal, const Context& ctx);

// Empties every table of the journal except the migration ledger, the
// storage root, trust, network and update state and the memory metadata, in
// an order the foreign keys allow, in one transaction.
Error ResetLocalInstallation(Journal& journal, const Context& ctx);

// ---- shared with the credential rotation and the network snapshot

// The identity row, validated; ErrRecordNotFound when there is none,
// ErrJournalCorrupt when it breaks its rules.
Result<NodeIdentity> readNodeIdentity(RuntimeStatement& db);
Result<InstalledCredentialPair> readInstalledCredentialPair(RuntimeStatement& db);

// Nothing when the pair is well formed, times taken at the millisecond
// precision they are stored with; else ErrInvalidCommand itself.
Error validateCredentialPair(const InstalledCredentialPair& pair);

// The same credentials: all fields but InstalledAt, expiry to the millisecond.
bool sameCredentialPair(const InstalledCredentialPair& a, const InstalledCredentialPair& b);

// Inserts or replaces the installed pair row (every column but node_kind),
// with installed_at taken from pair.InstalledAt.
Error writeInstalledCredentialPair(RuntimeStatement& db, const InstalledCredentialPair& pair);

// The tables to clear, children before parents; "game host journal reset
// table dependencies form a cycle" when no such order exists.
Result<std::vector<std::string>> journalResetDeleteOrder(RuntimeStatement& db,
                                                         const std::vector<std::string>& tables);

}  // namespace qb::gamehost
