// The journal document of a command: the bytes the game host journal stores
// for every accepted command (with their SHA-256), and the way back. The
// encoding is deterministic, so a repeated command gives the same bytes and
// the journal recognises the duplicate by comparing them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "gamehost/nodestate/command/command.h"

namespace qb::gamehost {

// The largest command document, and the larger limit of the mod-management
// types 22 to 27.
inline constexpr std::size_t kCommandJournalBudget = 393216;
inline constexpr std::size_t kModCommandJournalBudget = 1402200;

struct EncodedCommand {
  std::string Document;
  Digest SHA256{};
};

// Validates the command and writes its document; times are kept to the
// millisecond (rounded down).
qb::Result<EncodedCommand> marshalCommand(const Command& c);

// Reads a document back and validates the command it holds ("validate
// persisted game host command: %w" when it no longer validates).
qb::Result<Command> unmarshalCommand(std::string_view document);

// What unmarshalCommand(encoded.Document) gives, for the command c that
// marshalCommand turned into encoded, without reading back what the header
// holds: its identifiers (validated, so ASCII) and numbers come back as
// they were written and its times at the millisecond. The payload is read
// back from its bytes, unless its text is known to read back as the value
// written (json::ReadsBackExactly), and the result validated, as
// unmarshalCommand does.
qb::Result<Command> restoreEncodedCommand(const Command& c, const EncodedCommand& encoded);

// The typed payload of a kind text and the payload's raw JSON.
qb::Result<CommandPayload> unmarshalPayload(std::string_view kind, std::string_view payload);

// An update payload in its command-document form (unmarshalPayload with
// "UPDATE_INSTANCE" reads it back).
qb::Result<std::string> marshalUpdateInstancePayload(const UpdateInstancePayload& payload);

}  // namespace qb::gamehost
