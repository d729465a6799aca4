// Command acceptance and the verified command row. The journal stores each
// command of a host exactly once, in strict sequence, and advances the host's
// accepted watermark in the same transaction; a repeat of a stored command is
// recognised by its canonical bytes and answered from the stored row.
//
//   auto acc = QB_TRY(Accept(journal, ctx, command));
//   if (acc.Receipt == ReceiptState::Duplicate && acc.Record.Result) ... // replay
//
// Every reader of command rows goes through readJournalRecord with the
// column list kCommandRowColumns, so a row altered on disk reads as
// ErrJournalCorrupt wherever it is read.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/result.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

enum class ReceiptState : std::uint8_t {
  Unspecified = 0,
  Accepted = 1,   // stored by this call
  Duplicate = 2,  // already stored, byte for byte the same
  Rejected = 3,   // refused; produced by the dispatcher, never by the journal
};
inline constexpr ReceiptState ReceiptAccepted = ReceiptState::Accepted;
inline constexpr ReceiptState ReceiptDuplicate = ReceiptState::Duplicate;
inline constexpr ReceiptState ReceiptRejected = ReceiptState::Rejected;

// One command row as read back and verified.
struct JournalRecord {
  ::qb::gamehost::Command Command;
  ReceiptState Receipt = ReceiptAccepted;
  std::optional<::qb::gamehost::Checkpoint> Checkpoint;
  std::optional<CommandResult> Result;
  std::optional<Time> AcknowledgedAt;
};

struct Acceptance {
  ReceiptState Receipt = ReceiptState::Unspecified;
  JournalRecord Record;
};

// Stores a new command at its host's next sequence, or recognises a repeat.
// Errors: the encoder's (invalid command, over budget), SequenceGapError,
// ErrSequenceConflict, ErrJournalCorrupt, or a wrapped database error.
Result<Acceptance> Accept(Journal& journal, const Context& ctx, const Command& command);

// The same inside a caller's transaction (no begin or commit here); workshop
// are the journal's decoders, which a stored record is read with.
Result<Acceptance> acceptWithStatement(RuntimeStatement& db, const Command& command,
                                       const WorkshopEventDecoders& workshop);

// One command's record; ErrRecordNotFound (unwrapped) when it is not stored.
Result<JournalRecord> Record(Journal& journal, const Context& ctx, std::string_view command_id);
Result<JournalRecord> recordWithStatement(RuntimeStatement& db, std::string_view command_id,
                                          const WorkshopEventDecoders& workshop);

// The one stop-instance command of the host carrying the job identifier;
// none or several is ErrSequenceConflict.
Result<JournalRecord> StopRecordForJob(Journal& journal, const Context& ctx, std::string_view host_id,
                                       std::string_view job_id);

// Up to 64 records of the host with a result but no acknowledgement, in
// ascending sequence.
Result<std::vector<JournalRecord>> PendingCommandTerminals(Journal& journal, const Context& ctx,
                                                           std::string_view host_id);

// Up to 64 records of the host without a result, in ascending sequence. The
// host identifier is not checked.
Result<std::vector<JournalRecord>> ActiveCommandRecords(Journal& journal, const Context& ctx,
                                                        std::string_view host_id);

// Up to 64 START_INSTANCE records of the host with an unacknowledged result.
Result<std::vector<JournalRecord>> PendingStartTerminals(Journal& journal, const Context& ctx,
                                                         std::string_view host_id);

// Verifies the row the statement stands on (the kCommandRowColumns, in
// order) and builds its record; any failed check is ErrJournalCorrupt. A
// stored result is validated with workshop, the journal's Workshop event
// decoders.
Result<JournalRecord> readJournalRecord(const sqlite::Statement& row, const WorkshopEventDecoders& workshop);

// Runs a query over kCommandRowColumns (the text after "FROM command_journal")
// and reads every row; a row that fails its checks ends the call.
Result<std::vector<JournalRecord>> readJournalRecords(RuntimeStatement& db, std::string_view where,
                                                      const std::vector<sqlite::Param>& params,
                                                      const WorkshopEventDecoders& workshop);

// The safety command types, stored with safety_critical 1.
bool safetyCriticalType(CommandType t);

}  // namespace qb::gamehost
