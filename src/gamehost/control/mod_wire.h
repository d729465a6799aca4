// The mod manager's wire records that travel on the control session itself:
// the chunks that carry bodies too large for one control frame (kind 41),
// the receipt transfer the node sends in them, the server's receipt
// acknowledgement (kind 42), and the negotiation of the mod features one
// connection may use. Every failure is ErrInvalidValue or
// CapabilityUnavailable, without detail: the session ends on any of them.
//
//   modwire::ChunkReceiver commands;              // one per connection
//   auto body = QB_TRY(commands.Accept(modwire::ChunkKindCommandBatch, chunk));
//   if (body) { ... a whole command batch ... }
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "gamehost/control/wire_fields.h"

namespace qb::gamehost::modwire {

inline const Error ErrInvalidValue = Error::New("MOD_INVALID_INPUT");
inline const Error CapabilityUnavailable = Error::New("CAPABILITY_UNAVAILABLE");

// Which command, operation and attempt a mod record belongs to.
struct Binding {
  std::string HostID;
  std::string InstanceID;
  std::string CommandID;
  std::string OperationID;
  std::uint64_t Attempt = 0;
  std::uint64_t CommandSequence = 0;

  // Lower-case UUIDv7 identifiers; both counters 1 to 2^63-1.
  Error Validate() const;
  friend bool operator==(const Binding&, const Binding&) = default;
};

ControlBytes EncodeBinding(const Binding& binding);

// The server's confirmation of one delivered record.
struct ReceiptACK {
  modwire::Binding Binding;
  std::uint64_t EventSeq = 0;
  std::string Digest;  // 64 lower-case hexadecimal digits

  friend bool operator==(const ReceiptACK&, const ReceiptACK&) = default;
};

// Fields 1 binding, 2 event sequence (not 0), 3 digest.
Result<ReceiptACK> DecodeReceiptACK(ByteView payload);

inline constexpr std::size_t MaximumReceiptEventBytes = 1 << 20;
inline constexpr std::size_t MaximumReceiptBodyBytes = 16 << 20;

// Field 1 the encoded event (1 byte to 1 MiB), field 2 the receipt body
// (1 byte to 16 MiB).
Result<ControlBytes> EncodeReceiptTransfer(ByteView event, ByteView body);

// Chunk kinds: what a chunked body carries.
inline constexpr std::uint64_t ChunkKindCommandBatch = 1;    // server to node, up to 1 MiB
inline constexpr std::uint64_t ChunkKindReceiptTransfer = 2;  // node to server, up to 17,825,808 bytes
inline constexpr std::size_t ChunkPieceBytes = 245760;

// The largest whole body of a chunk kind; 0 for kinds that carry nothing.
std::size_t transferLimit(std::uint64_t kind);

// Sends body in pieces of 245,760 bytes, one encoded chunk per call of send
// (1 kind, 2 total length, 3 offset, 4 SHA-256 of the whole body, 5 the
// piece), in order of offset. The first error of send is returned unchanged.
Error SendChunks(std::uint64_t kind, ByteView body, const std::function<Error(ControlBytes chunk)>& send);

// Reassembles one stream of chunks. Not safe for concurrent use. A refused
// chunk changes nothing, so the chunk that was due is still accepted.
class ChunkReceiver {
 public:
  // The whole body when this chunk completes it; nothing while more are due.
  Result<std::optional<ControlBytes>> Accept(std::uint64_t kind, ByteView chunk);

 private:
  void reset();

  std::uint64_t total_ = 0;
  std::array<std::uint8_t, 32> hash_{};
  ControlBytes body_;
};

// The mod features one connection may use.
struct Features {
  bool Management = false;
  bool WorkshopAcquisition = false;
  bool WorkshopCheckProgress = false;
  bool WorkshopDiagnostics = false;
  std::vector<std::string> Families;
  std::vector<std::string> Drivers;
  bool NativeApplication = false;
  bool DirectoryExactFiles = false;
  bool NativeFirstInstall = false;
  bool DynamicCOSMirror = false;
  bool WorkshopMutableData = false;

  // CapabilityUnavailable when a flag lacks the flags it needs or a list
  // names an unknown or repeated family or driver.
  Error Validate() const;
  friend bool operator==(const Features&, const Features&) = default;
};

// Every mod family and driver name the node knows, in their fixed order.
const std::vector<std::string>& KnownFamilies();
const std::vector<std::string>& KnownDrivers();

// What the node offers for mod control: management, native application,
// exact files, native first install, every family and driver, and each
// Workshop and mirror feature whose token the node advertises.
Features ControlFeatures(const std::vector<std::string>& advertised);

// The features both sides name, each limited by the minor (nothing below 32,
// Workshop acquisition from 33, check progress from 34, the dynamic mirror
// from 35); an all-false record and CapabilityUnavailable when the local
// features are unusable or the peer's tokens are refused.
Result<Features> Negotiate(std::uint32_t minor, const std::vector<std::string>& peer, const Features& local);

}  // namespace qb::gamehost::modwire
