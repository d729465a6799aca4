// The stored receipt of a mod operation's state change: one immutable event,
// with the instance's actual set when the event is terminal. The stored
// body bytes are what the control server receives and digests, so the member
// names and their order are a wire contract. receipts.h records and reads
// them; the checks below need no journal.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/wire/events.h"

namespace qb::modmanager::journal {

struct ReceiptBody {
  modwire::Event Event;
  std::optional<ActualSet> Actual;  // present exactly for terminal events
  std::vector<RetainedFile> RetainedFiles;
  std::optional<Time> FinishedAt;                           // terminal events only
  std::optional<domain::Digest> RecoveryJournalSHA256;      // RECOVERY_REQUIRED only
  friend bool operator==(const ReceiptBody&, const ReceiptBody&) = default;
};
QB_JSON_FIELDS(ReceiptBody, field("event", &ReceiptBody::Event), field("actual", &ReceiptBody::Actual),
               field("retained_files", &ReceiptBody::RetainedFiles),
               field("finished_at", &ReceiptBody::FinishedAt, json::omitempty),
               field("recovery_journal_sha256", &ReceiptBody::RecoveryJournalSHA256, json::omitempty));

struct Receipt {
  ReceiptBody Body;
  domain::Digest Digest;  // of the stored body bytes
  bool Acknowledged = false;
  bool CompletionConfirmed = false;

  // The bytes to deliver: the body encoded again, refused (ErrInvalidValue)
  // unless they still carry Digest.
  Result<std::string> WireBody() const;
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

// The checks a receipt body passes before it is stored, without storing it.
Error ValidateReceipt(const ReceiptBody& body);

// Terminal as receipts use the word: RECOVERY_REQUIRED is not.
bool terminalState(const std::string& state);

// A receipt body checked and in normal form, with its stored bytes.
struct EncodedReceipt {
  ReceiptBody Body;
  std::string Bytes;
  std::string Digest;
};
Result<EncodedReceipt> encodeReceipt(const ReceiptBody& body);

}  // namespace qb::modmanager::journal
