// The Workshop records of the mod journal: the seal of a sealed copy in the
// service's Workshop content store, the sealed content of one acquisition
// attempt, and the one-time tickets under which the desktop application
// hands in an item that needs the user's Steam login. Each is stored as
// compact JSON in the field order below, with the keys given.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/json/json.h"
#include "base/time/time.h"
#include "modmanager/domain/values.h"
#include "modmanager/wire/acquisition.h"
#include "modmanager/wire/binding.h"

namespace qb::modmanager::journal {

// The identity of one sealed copy in the content store.
struct WorkshopSeal {
  domain::Digest Reference;  // names the copy in the store
  std::string Manifest;      // the item's Steam manifest as sealed
  domain::Decimal ObservationVersion;
  domain::Digest SHA256;  // the tree digest of the sealed files
  std::uint64_t FileCount = 0;
  std::uint64_t TotalBytes = 0;
  friend bool operator==(const WorkshopSeal&, const WorkshopSeal&) = default;
};
QB_JSON_FIELDS(WorkshopSeal, field("reference", &WorkshopSeal::Reference), field("manifest", &WorkshopSeal::Manifest),
               field("observation_version", &WorkshopSeal::ObservationVersion),
               field("sha256", &WorkshopSeal::SHA256), field("file_count", &WorkshopSeal::FileCount),
               field("total_bytes", &WorkshopSeal::TotalBytes));

// A seal bound to its acquisition. OwnerSID is empty for an item the service
// downloaded anonymously and names the desktop user who handed it in under a
// ticket otherwise. EventSeq is the number of its "SEALED" event, 0 until it
// is stored.
struct WorkshopContent {
  modwire::Binding Binding;
  domain::ID AccountID;
  domain::Decimal SessionRevision;
  std::string OwnerSID;
  modwire::WorkshopTarget Target;
  WorkshopSeal Seal;
  std::uint64_t EventSeq = 0;

  // ErrInvalidValue unless every part is well formed, the seal matches the
  // target's observation version (and its manifest when the target names
  // one) and holds 1 to 100000 files.
  Error Validate() const;
  // The content's "SEALED" acquisition event; ErrInvalidValue for an
  // invalid content, one not yet stored, or an event that does not validate.
  Result<modwire::AcquisitionEvent> Event() const;
  friend bool operator==(const WorkshopContent&, const WorkshopContent&) = default;
};
QB_JSON_FIELDS(WorkshopContent, field("binding", &WorkshopContent::Binding),
               field("account_id", &WorkshopContent::AccountID),
               field("session_revision", &WorkshopContent::SessionRevision),
               field("owner_sid", &WorkshopContent::OwnerSID), field("target", &WorkshopContent::Target),
               field("seal", &WorkshopContent::Seal), field("event_seq", &WorkshopContent::EventSeq));

// What a ticket was issued for. The journal sees only the ticket's SHA-256.
struct WorkshopTicketIdentity {
  domain::Digest TicketSHA256;
  domain::ID BootID;  // the service start that issued it
  modwire::Binding Binding;
  domain::ID AccountID;
  domain::Decimal SessionRevision;  // of the desktop's Workshop binding
  std::string OwnerSID;             // the desktop user who may use it
  modwire::WorkshopTarget Target;
  Time IssuedAt{};
  Time ExpiresAt{};  // at most ten minutes after IssuedAt

  Error Validate() const;
  friend bool operator==(const WorkshopTicketIdentity&, const WorkshopTicketIdentity&) = default;
};
QB_JSON_FIELDS(WorkshopTicketIdentity, field("ticket_sha256", &WorkshopTicketIdentity::TicketSHA256),
               field("boot_id", &WorkshopTicketIdentity::BootID), field("binding", &WorkshopTicketIdentity::Binding),
               field("account_id", &WorkshopTicketIdentity::AccountID),
               field("session_revision", &WorkshopTicketIdentity::SessionRevision),
               field("owner_sid", &WorkshopTicketIdentity::OwnerSID), field("target", &WorkshopTicketIdentity::Target),
               field("issued_at", &WorkshopTicketIdentity::IssuedAt),
               field("expires_at", &WorkshopTicketIdentity::ExpiresAt));

// A ticket as read back. State is ISSUED, RESERVED, SEALED or REVOKED;
// Stage its last acquisition stage; Seal present once it is sealed.
struct WorkshopTicket {
  WorkshopTicketIdentity Identity;
  std::string State;
  std::uint64_t EventSeq = 0;
  std::string Stage;
  std::optional<WorkshopSeal> Seal;
  bool InboxRemoved = false;
  friend bool operator==(const WorkshopTicket&, const WorkshopTicket&) = default;
};

// An owner SID is at most 184 bytes.
inline constexpr std::size_t kMaxWorkshopOwnerSID = 184;
// A ticket lives at most ten minutes.
inline constexpr Duration kMaxWorkshopTicketLife = std::chrono::seconds(600);
// At most 64 tickets hold an inbox at one time.
inline constexpr std::int64_t kMaxWorkshopInboxes = 64;

// One stored acquisition event: the event, its encoding as sent and the
// encoding's SHA-256.
struct WorkshopEvent {
  modwire::AcquisitionEvent Event;
  encoding::Bytes Body;
  domain::Digest Digest;
  friend bool operator==(const WorkshopEvent&, const WorkshopEvent&) = default;
};

}  // namespace qb::modmanager::journal
