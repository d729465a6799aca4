// The checks a receipt body passes before the journal stores it, and its
// encoding; nothing here reads or writes the journal.
#include "modmanager/journalrecords/receipt.h"

#include "modmanager/domain/status.h"

namespace qb::modmanager::journal {

namespace {

// Byte limits on encoded JSON, where a size equal to the limit still passes: 1 MiB event, 8 MiB
// actual set, 16 MiB whole body, which leaves about 7 MiB for the other fields.
constexpr std::size_t kMaxEventBytes = 1048576;
constexpr std::size_t kMaxActualBytes = 8388608;
constexpr std::size_t kMaxBodyBytes = 16777216;

}  // namespace

bool terminalState(const std::string& state) { return domain::Terminal(domain::OperationState(state)); }

Result<EncodedReceipt> encodeReceipt(const ReceiptBody& body) {
  const auto invalid = [] { return Fail(domain::ErrInvalidValue); };
  auto event = modwire::EncodeEvent(body.Event);
  if (!event || event->size() > kMaxEventBytes) return invalid();
  const bool terminal = terminalState(body.Event.Status.State.String());
  if (terminal != body.Actual.has_value()) return invalid();
  // After the check above Actual is absent only on non-terminal events, so those cannot carry
  // retained files.
  if (!body.Actual && !body.RetainedFiles.empty()) return invalid();
  // Validate returns an error, so a true value here means a malformed digest.
  if (body.RecoveryJournalSHA256 &&
      (body.Event.Status.State != "RECOVERY_REQUIRED" || body.RecoveryJournalSHA256->Validate())) {
    return invalid();
  }
  QB_CHECK(validateRetained(body.RetainedFiles));
  if (body.FinishedAt && (!terminal || !validBodyTime(*body.FinishedAt))) return invalid();

  EncodedReceipt out;
  out.Body = body;
  // Cut before marshalling so the digest covers the stored precision: 5.1234567 s becomes 5.123456
  // s.
  if (out.Body.FinishedAt) out.Body.FinishedAt = truncateMicros(*out.Body.FinishedAt);
  if (body.Actual) {
    // The normal form replaces the caller's set before both encodings, so size limits and digest
    // apply to what is stored.
    out.Body.Actual = QB_TRY(normalizeActual(*body.Actual, body.Event.Binding.InstanceID, body.Event.Generation));
    auto set = json::Marshal(*out.Body.Actual);
    if (!set || set->size() > kMaxActualBytes) return invalid();
  }
  auto bytes = json::Marshal(out.Body);
  if (!bytes || bytes->size() > kMaxBodyBytes) return invalid();
  out.Bytes = std::move(*bytes);
  out.Digest = digest(out.Bytes);
  return out;
}

Error ValidateReceipt(const ReceiptBody& body) {
  auto r = encodeReceipt(body);
  return r ? Error() : r.error();
}

Result<std::string> Receipt::WireBody() const {
  auto bytes = json::Marshal(Body);
  // Encoding again must reproduce the digested bytes exactly; a Body or Digest changed on its own
  // is refused.
  if (!bytes || bytes->size() > kMaxBodyBytes || digest(*bytes) != Digest.String()) {
    return Fail(domain::ErrInvalidValue);
  }
  return std::move(*bytes);
}

}  // namespace qb::modmanager::journal
