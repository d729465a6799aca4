// What the game host tells the control server about a mod operation: the
// Event that states where an operation stands (the body of every mod receipt
// and of a state-sync answer), the server's ReceiptACK, the receipt transfer
// that carries an event with its receipt body, and the DispatchProof that
// settles a mod command whose dispatch expired.
//
// There is no event decoder on the game host: events are built here, checked
// and encoded once, and that encoding is what receipts carry.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error/error.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/package.h"
#include "modmanager/domain/status.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::modwire {

// A progress sample of an operation's download.
struct DownloadMeasurement {
  std::uint64_t DownloadedBytes = 0;
  std::optional<std::uint64_t> TotalBytes;      // not below DownloadedBytes
  std::optional<std::uint64_t> BytesPerSecond;
  // RFC 3339 in UTC ("Z"), up to nine fraction digits, at most 64 bytes, not
  // the zero instant 0001-01-01T00:00:00Z.
  std::string ObservedAt;

  Error Validate() const;
  friend bool operator==(const DownloadMeasurement&, const DownloadMeasurement&) = default;
};
QB_JSON_FIELDS(DownloadMeasurement, field("DownloadedBytes", &DownloadMeasurement::DownloadedBytes),
               field("TotalBytes", &DownloadMeasurement::TotalBytes),
               field("BytesPerSecond", &DownloadMeasurement::BytesPerSecond),
               field("ObservedAt", &DownloadMeasurement::ObservedAt));

struct Event {
  modwire::Binding Binding;
  std::uint64_t EventSeq = 0;  // 1 to 2^63-1 within the operation
  domain::OperationStatus Status;
  std::string Stage;
  std::uint64_t Generation = 0;
  domain::Consistency Consistency;
  std::optional<DownloadMeasurement> Download;  // only at stage "DOWNLOADING"
  std::optional<domain::ModError> Error;
  std::optional<std::uint64_t> RecoveryRevision;

  // ErrInvalidValue unless the stage, consistency, recovery revision, error
  // and download fit the state (see the table in events.cpp).
  qb::Error Validate() const;
  friend bool operator==(const Event&, const Event&) = default;
};
QB_JSON_FIELDS(Event, field("Binding", &Event::Binding), field("EventSeq", &Event::EventSeq),
               field("Status", &Event::Status), field("Stage", &Event::Stage),
               field("Generation", &Event::Generation), field("Consistency", &Event::Consistency),
               field("Download", &Event::Download), field("Error", &Event::Error),
               field("RecoveryRevision", &Event::RecoveryRevision));

// The event's one encoding: 1 binding, 2 EventSeq, 3 state, 4 stage,
// 5 generation, 6 consistency, then when present 7 rollback cause, 8 the
// download (nested), 9 the error's JSON text, 10 the recovery revision.
Result<Bytes> EncodeEvent(const Event& event);

// The server's confirmation of one delivered receipt.
struct ReceiptACK {
  modwire::Binding Binding;
  std::uint64_t EventSeq = 0;  // at least 1
  domain::Digest Digest;       // the receipt's digest

  friend bool operator==(const ReceiptACK&, const ReceiptACK&) = default;
};

// The payload of a control frame of kind 42 (shape "bvb"); ErrInvalidValue
// and an empty ACK for anything malformed or invalid.
Result<ReceiptACK> DecodeReceiptACK(ByteView payload);

inline constexpr std::size_t kMaxReceiptEventBytes = 1 << 20;
inline constexpr std::size_t kMaxReceiptBodyBytes = 16 << 20;

// Field 1 the encoded event (1 byte to 1 MiB), field 2 the receipt body
// (1 byte to 16 MiB); ErrInvalidValue when either is empty or too long.
Result<Bytes> EncodeReceiptTransfer(ByteView event, ByteView body);

// Disposition 1: the mod command with this identifier and sequence had been
// accepted before its dispatch expired and stands; 2: it had not, and its
// sequence is closed by a tombstone.
inline constexpr std::uint64_t DispositionAccepted = 1;
inline constexpr std::uint64_t DispositionTombstoned = 2;

struct DispatchProof {
  domain::ID CommandID;
  std::uint64_t Sequence = 0;     // 1 to 2^63-1
  std::uint64_t Disposition = 0;  // 1 or 2

  Error Validate() const;
  friend bool operator==(const DispatchProof&, const DispatchProof&) = default;
};

// 1 CommandID as text, 2 Sequence, 3 Disposition; ErrInvalidValue for an
// invalid proof.
Result<Bytes> EncodeDispatchProof(const DispatchProof& proof);

}  // namespace qb::modmanager::modwire
