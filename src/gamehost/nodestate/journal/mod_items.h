// The record keeping of the game host's own mod path: the installed state of
// every mod of every instance (instance_mod_states), one journaled operation
// per command and mod that makes a swap of mod files crash-safe
// (mod_item_operations) and the append-only audit of committed content
// (mod_content_audit). Every JSON column sits beside the SHA-256 of its exact
// bytes and is decoded only after a constant-time comparison with it.
//
//   auto states = QB_TRY(ModStates(journal, ctx, "inst-1"));
//   if (QB_TRY(HasPendingModMutation(journal, ctx, "inst-1"))) return refuse();
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

// The one warning every state of this path carries: the content is named
// by the SHA-256 of the downloaded archive, never by a publisher signature.
inline constexpr std::string_view kModHashIdentityWarning = "HASH_IDENTITY_WITHOUT_PUBLISHER_SIGNATURE";
inline constexpr std::int64_t kMaximumModSizeBytes = std::int64_t{1} << 35;

// One installed mod of one instance.
struct ModState {
  std::string InstanceID;
  std::string ModID;
  std::string SourceID;
  std::string FileID;
  std::string SHA256;
  std::int64_t SizeBytes = 0;
  std::string InstallRelativePath;
  bool Enabled = false;
  std::uint32_t LoadOrder = 0;
  std::string Warning;

  // Nothing, or ErrJournalCorrupt at the first broken rule.
  Error validate() const;
  friend bool operator==(const ModState&, const ModState&) = default;
};
QB_JSON_FIELDS(ModState, field("instance_id", &ModState::InstanceID), field("mod_id", &ModState::ModID),
               field("source_id", &ModState::SourceID), field("file_id", &ModState::FileID),
               field("sha256", &ModState::SHA256), field("size_bytes", &ModState::SizeBytes),
               field("install_relative_path", &ModState::InstallRelativePath),
               field("enabled", &ModState::Enabled, omitempty), field("load_order", &ModState::LoadOrder, omitempty),
               field("warning", &ModState::Warning));

// The journaled operation on one mod within one command.
struct ModItemRecord {
  std::string CommandID;
  std::string InstanceID;
  std::string ModID;
  std::string Operation;  // INSTALL or UPDATE
  std::string Phase;      // PREPARED, COMMITTED or FAILED
  std::optional<ModState> Previous;
  ModState Next;

  Error validate() const;
  friend bool operator==(const ModItemRecord&, const ModItemRecord&) = default;
};
QB_JSON_FIELDS(ModItemRecord, field("command_id", &ModItemRecord::CommandID),
               field("instance_id", &ModItemRecord::InstanceID), field("mod_id", &ModItemRecord::ModID),
               field("operation", &ModItemRecord::Operation), field("phase", &ModItemRecord::Phase),
               field("previous", &ModItemRecord::Previous), field("next", &ModItemRecord::Next));

inline constexpr std::string_view kModPhasePrepared = "PREPARED";
inline constexpr std::string_view kModPhaseCommitted = "COMMITTED";
inline constexpr std::string_view kModPhaseFailed = "FAILED";

// 1 to 20 ASCII digits, the first not "0".
bool decimalModID(std::string_view id);
// "^[a-z0-9-]{1,128}$".
bool modCredentialSourceID(std::string_view id);

// The compact JSON of a record and the SHA-256 of exactly those bytes: the
// one encoding every digest-guarded mod column is written with.
struct EncodedModRecord {
  std::string JSON;
  encoding::Bytes SHA256;
};
encoding::Bytes encodeModDigest(std::string_view text);
template <class T>
Result<EncodedModRecord> encodeModRecord(const T& record) {
  std::string text = QB_TRY(json::Marshal(record));
  return EncodedModRecord{text, encodeModDigest(text)};
}

// Compares digest (exactly 32 bytes) with the SHA-256 of raw without an
// early exit, then decodes raw into target, ignoring keys it lacks. Every
// failure is ErrJournalCorrupt.
Error checkModDigest(encoding::ByteView raw, encoding::ByteView digest);
template <class T>
Error decodeModRecord(encoding::ByteView raw, encoding::ByteView digest, T& target) {
  if (checkModDigest(raw, digest)) return ErrJournalCorrupt;
  json::DecodeOptions options = json::DecodeOptions::Strict();
  options.refuse_unknown_keys = false;
  auto decoded = json::Unmarshal<T>(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()), options);
  if (!decoded) return Join(ErrJournalCorrupt, decoded.error());
  target = std::move(*decoded);
  return {};
}

// The installed mods of one instance, or of every instance for an empty
// identifier, ordered by instance then mod identifier as text. One corrupt
// row fails the whole call.
Result<std::vector<ModState>> ModStates(Journal& journal, const Context& ctx, std::string_view instanceID);
// The same read on a connection the caller holds (a snapshot transaction).
Result<std::vector<ModState>> modStatesOn(RuntimeStatement& db, std::string_view instanceID);

struct FoundModItem {
  ModItemRecord Record;
  bool Found = false;
};
Result<FoundModItem> modItem(Journal& journal, const Context& ctx, std::string_view commandID,
                             std::string_view modID);

// Writes the record, and for a committed record also the installed state and
// the audit row, in one transaction. A finished item is never rewritten
// (ErrCommandTerminal); an invalid record is ErrJournalCorrupt.
Error saveModItem(Journal& journal, const Context& ctx, const ModItemRecord& record);

// Whether the instance (every instance for "") has a prepared mod item or an
// update batch applying or rolling back: its mod files may be half swapped.
Result<bool> HasPendingModMutation(Journal& journal, const Context& ctx, std::string_view instanceID);

// Every prepared item of the instance must belong to commandID and be one of
// modIDs; else ErrJournalCorrupt.
Error checkModRecoveryOwner(Journal& journal, const Context& ctx, std::string_view instanceID,
                            std::string_view commandID, const std::vector<std::string>& modIDs);

}  // namespace qb::gamehost
