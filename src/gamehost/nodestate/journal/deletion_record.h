// The journal's rows of a staged instance deletion: the deletion record with
// its frozen plan, and the progress row whose digest binds the next-action
// counter to that plan, so that neither can be changed or rolled back
// unnoticed.
//
//   DeletionRecord stored = QB_TRY(beginDeletion(journal, ctx, command, DeletionRecord{.Intent = intent}));
//   ... plan, then saveDeletionCheckpoint with Next 0 (the freeze), 1, 2, ...
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/json/bind.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/command/deletion.h"
#include "gamehost/nodestate/journal/journal.h"

namespace qb::gamehost {

// One planned file operation. A file to delete has Source, Digest and Size;
// a file to keep adds Target; a directory sets Directory (Target optional);
// a generated file has Target, Content, Digest and Size and no Source.
struct DeletionAction {
  std::string Source;
  std::string Target;
  gamehost::Digest Digest{};  // SHA-256 of the content; zero for directories
  std::int64_t Size = 0;
  bool Directory = false;
  json::Bytes Content;
  friend bool operator==(const DeletionAction&, const DeletionAction&) = default;
};

struct DeletionRecord {
  InstanceDeletionIntent Intent;
  std::vector<DeletionAction> Actions;  // null in JSON before planning
  std::int64_t Next = 0;                // the first action not yet done
  std::optional<RetainedManifest> Manifest;  // present from planning on
  friend bool operator==(const DeletionRecord&, const DeletionRecord&) = default;
};

QB_JSON_FIELDS(DeletionAction, field("source", &DeletionAction::Source), field("target", &DeletionAction::Target),
               field("digest", &DeletionAction::Digest), field("size", &DeletionAction::Size),
               field("directory", &DeletionAction::Directory),
               field("content", &DeletionAction::Content, omitempty));
QB_JSON_FIELDS(DeletionRecord, field("intent", &DeletionRecord::Intent),
               field("actions", &DeletionRecord::Actions, nullempty), field("next", &DeletionRecord::Next),
               field("manifest", &DeletionRecord::Manifest));

// SHA-256 of "<command>:<frozen hash as 64 hex digits>:<next>".
Digest deletionProgressDigest(std::string_view command_id, const Digest& frozen, std::int64_t next);

// The command's stored record, its Next taken from the progress row when one
// exists. ErrRecordNotFound unchanged when there is none; ErrJournalCorrupt
// for a record or progress row that does not hold together.
Result<DeletionRecord> loadDeletionRecord(RuntimeStatement& db, std::string_view command_id);

// Inserts the command's row with the record (refused ErrDeletionBusy while a
// data reference holds the instance), or returns the record an earlier run
// stored: ErrStaleRevision when that answers another intent.
Result<DeletionRecord> beginDeletion(Journal& journal, const Context& ctx, const Command& command,
                                     const DeletionRecord& record);

// Next 0 freezes the planned record into the row; a later Next advances the
// progress row by exactly one step (the same value again is accepted), else
// ErrCheckpointRegression.
Error saveDeletionCheckpoint(Journal& journal, const Context& ctx, std::string_view command_id,
                             const DeletionRecord& record);

}  // namespace qb::gamehost
