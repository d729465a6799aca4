/*
 * Validates what the game host reports about mod operations and turns it into wire bytes, and
 * decodes the server's acknowledgement of a receipt. The event and proof encoders run the matching
 * Validate before writing a byte, so an invalid value yields an error and no partial output. For
 * events that check is driven by a table with one row for each operation state. Fields are written
 * in ascending number order and absent optional ones are left out, which keeps the encoding of a
 * given event the same each time.
 */
#include "modmanager/wire/events.h"

#include <array>
#include <string_view>

#include "modmanager/wire/internal.h"

namespace qb::modmanager::modwire {

namespace {

using domain::ErrInvalidValue;

enum class need { absent, present, optional };

// What an event in each state must carry. "*" stands for any consistency.
struct stateRule {
  std::string_view State;
  std::string_view Stage;
  std::string_view OtherStage;  // a second allowed stage, or empty
  std::string_view Consistency;
  need RecoveryRevision;
  need Error;
};

// A state without a row here is refused by Event::Validate, so a new state needs a row. The table
// does not cover the rollback cause; whether it fits the state is left to Status.Validate().
constexpr std::array<stateRule, 11> kStateRules = {{
    {"QUEUED", "QUEUED", "", "*", need::absent, need::optional},
    {"PREPARING", "PREPARING", "DOWNLOADING", "*", need::absent, need::optional},
    {"VALIDATING", "VALIDATING", "", "*", need::absent, need::optional},
    {"COMMITTING", "COMMITTING", "", "*", need::absent, need::optional},
    {"ROLLING_BACK", "ROLLING_BACK", "", "*", need::present, need::optional},
    {"RECOVERY_REQUIRED", "ROLLING_BACK", "", "RECOVERY_REQUIRED", need::present, need::present},
    {"SUCCEEDED", "FINISHED", "", "CONSISTENT", need::absent, need::absent},
    {"CANCELED", "FINISHED", "", "CONSISTENT", need::absent, need::absent},
    {"FAILED_UNCHANGED", "FINISHED", "", "CONSISTENT", need::absent, need::present},
    {"FAILED_ROLLED_BACK", "FINISHED", "", "CONSISTENT", need::absent, need::present},
    {"CANCELED_ROLLED_BACK", "FINISHED", "", "CONSISTENT", need::absent, need::absent},
}};

// With need::present the left side is true, so the result is whether the value is there; with
// need::absent it is false and the result is reversed. For example, fits(need::absent, false) is
// true.
bool fits(need n, bool present) { return n == need::optional || (n == need::present) == present; }

bool digit(char c) { return c >= '0' && c <= '9'; }

// Reads the digits of text[pos, pos + n) as a number; -1 if any is not a digit.
int digits(std::string_view text, std::size_t pos, std::size_t n) {
  // There is no bounds check here. The caller has made sure of at least 20 characters, and the
  // last index it asks for is 18.
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (!digit(text[i])) return -1;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

// "YYYY-MM-DDTHH:MM:SS[.fffffffff]Z" with calendar checks. Written by hand,
// since the service's RFC 3339 parser keeps to the nanosecond range of its
// clock and these texts may name any year.
bool validUTCTimestamp(std::string_view t) {
  // The length check must come first, because back() and the fixed indexes below need the
  // characters to exist. Twenty is the length without a fraction, as in "2026-12-15T13:20:55Z".
  if (t.size() < 20 || t.size() > 64 || t.back() != 'Z') return false;
  if (t[4] != '-' || t[7] != '-' || t[10] != 'T' || t[13] != ':' || t[16] != ':') return false;
  const int year = digits(t, 0, 4);
  const int month = digits(t, 5, 2);
  const int day = digits(t, 8, 2);
  const int hour = digits(t, 11, 2);
  const int minute = digits(t, 14, 2);
  const int second = digits(t, 17, 2);
  // A field with a non-digit arrives as -1 and fails its lower bound here. Second 60 is refused,
  // so leap seconds cannot be stated.
  if (year < 0 || month < 1 || month > 12 || day < 1 || hour < 0 || hour > 23 || minute < 0 || minute > 59 ||
      second < 0 || second > 59) {
    return false;
  }
  const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  constexpr std::array<int, 12> kDays = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month was checked above, so the index stays within the table. February 2024 allows 28 + 1
  // = 29 days.
  if (day > kDays[month - 1] + (month == 2 && leap ? 1 : 0)) return false;
  // Takes what lies between the seconds and the final Z: nothing for 20 characters, ".5" for 22. A
  // length of 2 to 10 then means a dot and one to nine digits.
  const std::string_view fraction = t.substr(19, t.size() - 20);
  bool fraction_zero = true;
  if (!fraction.empty()) {
    if (fraction.front() != '.' || fraction.size() < 2 || fraction.size() > 10) return false;
    for (char c : fraction.substr(1)) {
      if (!digit(c)) return false;
      if (c != '0') fraction_zero = false;
    }
  }
  const bool zero_instant =
      year == 1 && month == 1 && day == 1 && hour == 0 && minute == 0 && second == 0 && fraction_zero;
  return !zero_instant;
}

// Checks nothing itself; EncodeEvent has already validated the measurement as part of the event.
Bytes encodeDownload(const DownloadMeasurement& d) {
  Bytes out;
  integer(out, 1, d.DownloadedBytes);
  optionalNumber(out, 2, d.TotalBytes);
  optionalNumber(out, 3, d.BytesPerSecond);
  textField(out, 4, d.ObservedAt);
  return out;
}

}  // namespace

Error DownloadMeasurement::Validate() const {
  if (!bounded(DownloadedBytes) || !optionalBounded(TotalBytes) || !optionalBounded(BytesPerSecond)) {
    return ErrInvalidValue;
  }
  // Equality is allowed, since a finished download has received its total.
  if (TotalBytes && *TotalBytes < DownloadedBytes) return ErrInvalidValue;
  return validUTCTimestamp(ObservedAt) ? Error() : ErrInvalidValue;
}

qb::Error Event::Validate() const {
  QB_CHECK(Binding.Validate());
  if (EventSeq < 1 || !bounded(EventSeq) || !bounded(Generation)) return ErrInvalidValue;
  QB_CHECK(Status.Validate());
  QB_CHECK(Consistency.Validate());
  const stateRule* rule = nullptr;
  for (const stateRule& r : kStateRules) {
    if (Status.State == r.State) rule = &r;
  }
  if (rule == nullptr) return ErrInvalidValue;
  // The empty() test matters: without it an event with an empty stage would match the empty
  // OtherStage of most rows.
  if (Stage != rule->Stage && (rule->OtherStage.empty() || Stage != rule->OtherStage)) return ErrInvalidValue;
  if (rule->Consistency != "*" && Consistency != rule->Consistency) return ErrInvalidValue;
  if (!fits(rule->RecoveryRevision, RecoveryRevision.has_value()) || !optionalBounded(RecoveryRevision)) {
    return ErrInvalidValue;
  }
  if (!fits(rule->Error, Error.has_value())) return ErrInvalidValue;
  // Whatever is wrong inside the error, the caller sees ErrInvalidValue.
  if (Error && Error->Validate()) return ErrInvalidValue;
  if (Download) {
    // Only the PREPARING row admits this stage, so a download can appear in no other state.
    if (Stage != "DOWNLOADING") return ErrInvalidValue;
    QB_CHECK(Download->Validate());
  }
  return {};
}

Result<Bytes> EncodeEvent(const Event& event) {
  QB_CHECK(event.Validate());
  Bytes out;
  blob(out, 1, encodeBinding(event.Binding));
  integer(out, 2, event.EventSeq);
  textField(out, 3, event.Status.State.String());
  textField(out, 4, event.Stage);
  integer(out, 5, event.Generation);
  textField(out, 6, event.Consistency.String());
  if (event.Status.RollbackCause) textField(out, 7, event.Status.RollbackCause->String());
  if (event.Download) blob(out, 8, encodeDownload(*event.Download));
  if (event.Error) {
    std::string text = QB_TRY(json::Marshal(*event.Error));
    textField(out, 9, text);
  }
  optionalNumber(out, 10, event.RecoveryRevision);
  return out;
}

Result<ReceiptACK> DecodeReceiptACK(ByteView payload) {
  fields f = QB_TRY(parse(payload, "bvb"));
  // decodeBinding hands back a binding even when it also reports an error, so the error must be
  // looked at before the binding is used.
  auto [binding, err] = decodeBinding(f.view(1));
  if (err) return Fail(err);
  ReceiptACK ack{.Binding = std::move(binding), .EventSeq = f.number(2), .Digest = f.text(3)};
  if (ack.EventSeq == 0 || ack.Digest.Validate()) return Fail(ErrInvalidValue);
  return ack;
}

Result<Bytes> EncodeReceiptTransfer(ByteView event, ByteView body) {
  if (event.empty() || event.size() > kMaxReceiptEventBytes || body.empty() || body.size() > kMaxReceiptBodyBytes) {
    return Fail(ErrInvalidValue);
  }
  Bytes out;
  // The 16 spare bytes cover the framing. At the size limits it takes two one-byte tags and
  // lengths of 3 and 4 bytes, 9 in all, so the buffer does not grow while it is filled.
  out.reserve(event.size() + body.size() + 16);
  blob(out, 1, event);
  blob(out, 2, body);
  return out;
}

Error DispatchProof::Validate() const {
  QB_CHECK(CommandID.Validate());
  if (Sequence < 1 || !bounded(Sequence)) return ErrInvalidValue;
  if (Disposition != DispositionAccepted && Disposition != DispositionTombstoned) return ErrInvalidValue;
  return {};
}

Result<Bytes> EncodeDispatchProof(const DispatchProof& proof) {
  QB_CHECK(proof.Validate());
  Bytes out;
  textField(out, 1, proof.CommandID.String());
  integer(out, 2, proof.Sequence);
  integer(out, 3, proof.Disposition);
  return out;
}

}  // namespace qb::modmanager::modwire
