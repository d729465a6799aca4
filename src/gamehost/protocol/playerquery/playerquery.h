// The player list query of the control session: the control server asks for
// one page of at most 100 players on a running game instance (frame kind 22)
// and the node answers with that page (kind 23). Here are the request and
// response codec, ParseRows for the player rows a game server prints for its
// "ListPlayers" remote console command, and Pages, the per-connection store
// of player list snapshots that later pages are served from through keyed,
// expiring cursors.
//
//   auto pages = QB_TRY(NewPages(clock));
//   auto players = QB_TRY(ParseRows(manifest_query, console_output));
//   Page first = QB_TRY(pages->First(binding, players, clock.Now()));
//   Page second = QB_TRY(pages->Next(binding, first.NextCursor, clock.Now()));
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto/random.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/time/clock.h"
#include "base/time/time.h"
#include "gamehost/adapter/player_list_query.h"

namespace qb::gamehost::playerquery {

inline const Error ErrWire = Error::New("player query frame invalid");
// A cursor, or a snapshot call, the store refuses.
inline const Error ErrCursor = Error::New("player query cursor expired");
// No room for another snapshot.
inline const Error ErrCapacity = Error::New("player query capacity reached");
// The game's output is not in the row format.
inline const Error ErrInvalidResponse = Error::New("player query response is invalid");

// The lowest negotiated control minor for this query.
inline constexpr std::uint32_t ProtocolMinor = 8;
// The furthest a request deadline may lie ahead of the node's clock.
inline constexpr Duration QueryTimeout = std::chrono::seconds(10);
// Entries per page.
inline constexpr std::size_t PageSize = 100;
// How long a snapshot and its cursors live.
inline constexpr Duration Lifetime = std::chrono::seconds(300);

struct Request {
  std::string RequestID;   // lower-case UUIDv7 text
  std::string InstanceID;  // lower-case UUIDv7 text
  std::string Cursor;      // empty for a first page
  encoding::Bytes Scope;   // 32 bytes chosen by the server; snapshots are bound to it
  Time Deadline{};
};

struct Entry {
  std::string SessionRef;  // opaque, for this player within this snapshot
  std::string PlatformID;  // decimal
  std::string DisplayName;
  Time JoinedAt{};  // zero when unknown
};

struct Page {
  std::vector<Entry> Items;
  std::string NextCursor;  // empty on the last page
  Time ObservedAt{};       // when the list was read
  Time ExpiresAt{};        // when its cursors stop working
};

struct Response {
  std::string RequestID;
  std::string InstanceID;
  std::string Status;  // "OK", "BUSY", "UNAVAILABLE", "CURSOR_EXPIRED" or "CAPABILITY_UNAVAILABLE"
  playerquery::Page Page;  // only for "OK"; otherwise empty
};

struct Player {
  std::string PlatformID;
  std::string DisplayName;
};

// Decodes a kind-22 payload (1 to 2048 bytes) and validates it.
Result<Request> UnmarshalRequest(encoding::ByteView payload);
// The request's payload; the validator of requests.
Result<encoding::Bytes> MarshalRequest(const Request& request);
// A kind-23 payload.
Result<encoding::Bytes> MarshalResponse(const Response& response);

// The players of a "ListPlayers" answer in the "ORDINAL_NAME_ID_LINES_V1"
// format: one "<ordinal>. <display name>, <platform id>" line per player, or
// the manifest's empty response. Anything else is ErrInvalidResponse.
Result<std::vector<Player>> ParseRows(const adapter::PlayerListQuery& query, std::string_view response);

// The snapshot store of one control connection. Safe for use from several
// threads. A list of at most one page is never stored; a longer one is kept
// for Lifetime after its observation (at most 16 at a time), and its later
// pages are served through cursors that only this store accepts.
class Pages {
 public:
  ~Pages();
  Pages(const Pages&) = delete;
  Pages& operator=(const Pages&) = delete;

  // The first page of a new snapshot of players observed at now. ErrCursor
  // once closed, for an empty binding or one over 512 bytes, a zero now or
  // more than 4096 players; ErrCapacity with 16 snapshots live.
  Result<Page> First(std::string_view binding, const std::vector<Player>& players, Time now);
  // A later page of the snapshot the cursor names, which must have been
  // made for the same binding; ErrCursor otherwise.
  Result<Page> Next(std::string_view binding, std::string_view cursor, Time now);
  // Forgets every snapshot and the cursor key; later calls fail.
  void Close();

  struct State;

 private:
  friend Result<std::unique_ptr<Pages>> NewPages(const Clock&, crypto::RandomSource&);
  explicit Pages(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

// A new store whose snapshots expire on clock (the caller's, never a wall
// clock picked here); the clock and the random source must outlive it. Fails
// only when the random source does.
Result<std::unique_ptr<Pages>> NewPages(const Clock& clock,
                                        crypto::RandomSource& random = crypto::SystemRandom());

}  // namespace qb::gamehost::playerquery
