// The network state of a REMOTE node in the game host journal: the one
// signed network snapshot it last accepted for its host, the guard rows that
// keep every later snapshot from taking anything backwards, and the public
// halves of its network key pairs. Signatures are not verified here: the
// signed documents are stored as they came, and only their form, digests
// and ordering are checked.
//
//   auto stored = AcceptNetworkSnapshot(journal, ctx, candidate);  // or ErrNetworkRollback
//   auto key = EnsureNetworkKeyState(journal, ctx, {"network", ref, pub, now});
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"
#include "gamehost/nodestate/node/node_identity.h"

namespace qb::gamehost {

inline const Error ErrNetworkRollback = Error::New("game host network snapshot rollback rejected");

struct NetworkSnapshotState {
  std::string HostID;
  std::string NodeID;  // equal to HostID
  std::string OwnerAccountID;
  std::string InstallationIdentityDigest;  // 64 lower-case hex digits
  std::uint64_t CredentialEpoch = 0;
  std::string ServiceNodeID;
  std::string RoomID;
  std::int64_t SnapshotRevision = 0;
  std::int64_t AuthorizationRevision = 0;
  std::int64_t RevocationRevision = 0;
  std::string State;  // "ACTIVE" or "REVOKED"
  Time IssuedAt{};
  Time ExpiresAt{};  // after IssuedAt when ACTIVE, equal to it when REVOKED
  Time OwnerPresenceExpiresAt{};
  std::vector<std::uint8_t> ConfigurationJSON;  // empty when REVOKED
  std::string ConfigurationSHA256Hex;           // of ConfigurationJSON; empty when REVOKED
  std::string SigningKeyID;
  std::vector<std::uint8_t> SnapshotJSON;  // the whole signed document
  Time StoredAt{};
  friend bool operator==(const NetworkSnapshotState&, const NetworkSnapshotState&) = default;
};

struct NetworkKeyState {
  std::string Purpose;  // "network" or "disco"
  std::string SecretRef;
  std::array<std::uint8_t, 32> PublicKeyX25519{};
  Time CreatedAt{};
  friend bool operator==(const NetworkKeyState&, const NetworkKeyState&) = default;
};

// The stored snapshot, verified; ErrRecordNotFound (unwrapped) when none.
Result<NetworkSnapshotState> CurrentNetworkSnapshot(Journal& journal, const Context& ctx);

// Stores the candidate as the node's snapshot when it belongs to the bound
// REMOTE identity and takes nothing backwards (snapshot and revocation
// revisions, configuration version, format and network policy); an identical
// repeat returns the stored state. Returns what is stored. Errors: the form
// errors (ErrInvalidCommand), "%w: network snapshot does not match the bound
// installation identity" (ErrCredentialEpoch), ErrNetworkRollback itself or
// wrapped, ErrJournalCorrupt, ErrRecordNotFound when there is no identity.
Result<NetworkSnapshotState> AcceptNetworkSnapshot(Journal& journal, const Context& ctx,
                                                   const NetworkSnapshotState& candidate);

// Records the key of a purpose once; a repeat with the same reference and
// key returns the stored record, anything else is ErrJournalCorrupt.
Result<NetworkKeyState> EnsureNetworkKeyState(Journal& journal, const Context& ctx, const NetworkKeyState& key);

// The key of a purpose; ErrRecordNotFound (unwrapped) when none.
Result<NetworkKeyState> LoadNetworkKeyState(Journal& journal, const Context& ctx, std::string_view purpose);

// ---- the rules, shared with the guard

// Nothing when the state is well formed (times judged in whole
// milliseconds, as stored); else one of "%w: network snapshot state is
// invalid", "%w: active network snapshot state is invalid", "%w: revoked
// network snapshot state is invalid" wrapping ErrInvalidCommand.
Error validateNetworkSnapshotState(const NetworkSnapshotState& state);

crypto::Sha256Digest networkSnapshotDigest(const NetworkSnapshotState& state);

// True for exactly 64 characters, each 0-9 or a-f.
bool lowercaseHex64(std::string_view text);

// The configuration format and version of an ACTIVE state: (0, 0) when it
// has no guarded format; ErrNetworkRollback for a format above 3 or a
// version not above 0; the decoder's error for an undecodable document.
Result<std::pair<std::int64_t, std::int64_t>> networkConfigurationVersion(const NetworkSnapshotState& state);

// Whether the incoming snapshot document's network policy does not fall
// behind the previous one's.
bool networkPolicyProgresses(std::string_view previous, std::string_view incoming);

// Whether candidate re-issues previous's snapshot from configuration format 2
// in format 3 with an otherwise identical document.
bool networkSnapshotFormatUpgrade(const NetworkSnapshotState& previous, const NetworkSnapshotState& candidate);

// The revision floor and the configuration guard, inside the caller's
// transaction; they record what they let through.
Error guardNetworkConfiguration(RuntimeStatement& db, const NetworkSnapshotState& candidate);

}  // namespace qb::gamehost
