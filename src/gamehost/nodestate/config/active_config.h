// The active configuration of a game instance: the revisions, the two
// canonical value documents and their digest that the last APPLY_CONFIG or
// INSTALL applied, and one sealed envelope per secret field. Secrets stay
// sealed in the journal; only OpenConfigSecret (secrets.h) opens one, and its
// plaintext is never stored.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/deletion.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

struct ActiveConfig {
  std::string InstanceID;  // a configuration field identifier
  std::uint64_t ConfigRevision = 0;
  std::string AdapterRevision;
  std::string SchemaRevision;
  encoding::Bytes KnownValuesJSON;
  encoding::Bytes AdvancedValuesJSON;
  Digest ContentSHA256{};  // the config-apply digest
  Time AppliedAt{};        // stored to the millisecond
  friend bool operator==(const ActiveConfig&, const ActiveConfig&) = default;
};

struct ActiveSecret {
  std::string InstanceID;
  std::string FieldID;
  std::uint64_t SourceConfigRevision = 0;
  std::uint64_t HostKeyVersion = 0;
  encoding::Bytes Enc;
  encoding::Bytes Ciphertext;
  encoding::Bytes AADHash;  // the envelope's AADSHA256
  friend bool operator==(const ActiveSecret&, const ActiveSecret&) = default;
};

// "game host command is invalid: active config header is invalid" unless the
// instance ID is a configuration field identifier, the revision is not 0, the
// revisions and both documents are not empty and the applied time is set.
// The digest is not examined.
Error validate(const ActiveConfig& config);

// Replaces the instance's active configuration and all its secret rows in
// one transaction; the secrets are checked (and nothing is written) first.
Error ApplyActiveConfig(Journal& journal, const Context& ctx, const ActiveConfig& config,
                        const std::vector<ActiveSecret>& secrets);

struct LoadedActiveConfig {
  ActiveConfig Config;
  std::vector<ActiveSecret> Secrets;
  bool Found = false;
};

// The instance's active configuration; Found is false (and no error) when it
// has none. Stored rows that break the rules give ErrJournalCorrupt.
Result<LoadedActiveConfig> LoadActiveConfig(Journal& journal, const Context& ctx, std::string_view instance_id);

// Removes the instance's configuration and secrets; no rows is no error.
Error DeleteInstanceActiveConfig(Journal& journal, const Context& ctx, std::string_view instance_id);

}  // namespace qb::gamehost
