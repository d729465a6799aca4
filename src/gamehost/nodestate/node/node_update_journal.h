// The progress of an update of the node's own software: one journal row
// that moves through the update's phases one allowed step at a time, for one
// release at a time. Saving the current phase again with the same content
// changes nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

inline const Error ErrNodeUpdateConflict = Error::New("game host node update state conflicts");
inline const Error ErrNodeUpdateTransition = Error::New("game host node update transition is invalid");

// "PLANNED", "DOWNLOADED", "STAGED", "SWITCHED", "OBSERVING", and the
// terminal "SUCCEEDED", "ROLLED_BACK", "FAILED".
using NodeUpdatePhase = std::string;

struct NodeUpdateState {
  std::string ReleaseID;
  std::array<std::uint8_t, 32> ReleaseHash{};
  std::string Classification;  // "PATCH", "MINOR", "MAJOR" or "PROTOCOL"
  NodeUpdatePhase Phase;
  std::string TargetVersion;
  std::string PreviousVersion;
  std::array<std::uint8_t, 32> ArtifactSHA256{};
  std::string PackageIdentity;
  std::int64_t PackageSizeBytes = 0;
  std::uint32_t OldSchemaVersion = 0;
  std::uint32_t NewSchemaVersion = 0;
  std::uint64_t WatermarkLastAccepted = 0;
  std::uint64_t WatermarkLastAcknowledged = 0;
  std::uint64_t WatermarkLastDesired = 0;
  std::uint64_t WatermarkLastActual = 0;
  std::uint64_t WatermarkLastFence = 0;
  Time DirectiveDeadline{};
  Time SelfTestDeadline{};  // set exactly in SWITCHED and OBSERVING
  Time ObserveDeadline{};   // set exactly in OBSERVING, after SelfTestDeadline
  Time DeferDeadline{};     // zero when absent
  Time TerminalAt{};        // set exactly in a terminal phase
  std::string TerminalReason;
  std::string TerminalCode;  // set exactly in FAILED and ROLLED_BACK
  Time UpdatedAt{};
  friend bool operator==(const NodeUpdateState&, const NodeUpdateState&) = default;

  bool IsTerminal() const;
};

struct LoadedNodeUpdateState {
  NodeUpdateState State;
  bool Found = false;
};

// The stored record; Found false (no error) when none exists. A stored row
// that breaks the record's rules gives ErrJournalCorrupt.
Result<LoadedNodeUpdateState> LoadNodeUpdateState(Journal& journal, const Context& ctx);

// Stores the next phase of the update under the phase machine. Errors:
// ErrInvalidCommand (the record breaks its rules), ErrNodeUpdateTransition,
// ErrNodeUpdateConflict, or a wrapped database error.
Error SaveNodeUpdateState(Journal& journal, const Context& ctx, const NodeUpdateState& state);

// The highest applied migration of the journal; ErrJournalCorrupt when the
// ledger is empty or names a migration this build does not know.
Result<std::uint32_t> JournalSchemaVersion(Journal& journal, const Context& ctx);

// A time as a nullable journal value: NULL for the zero time, else Unix
// milliseconds.
sqlite::Param nullableUnixMilli(Time t);

}  // namespace qb::gamehost
