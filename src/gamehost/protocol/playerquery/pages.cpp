// The player list snapshot store. A cursor is the snapshot's random
// identifier and the next page's offset, sealed with an HMAC under a key
// that lives only in this store, so a cursor from another connection, or one
// altered by the server, is refused rather than read.
#include <algorithm>
#include <array>
#include <map>

#include "base/crypto/secret.h"
#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/sync/mutex.h"
#include "gamehost/protocol/playerquery/playerquery.h"

namespace qb::gamehost::playerquery {

namespace {

constexpr std::size_t kMaxBindingBytes = 512;
constexpr std::size_t kMaxPlayers = 4096;
constexpr std::size_t kMaxSnapshots = 16;
constexpr std::size_t kIDBytes = 16;
constexpr std::size_t kSealedBytes = kIDBytes + 2;
constexpr std::size_t kCursorBytes = kSealedBytes + crypto::kSha256Size;
// 50 bytes (16 of identifier, 2 of offset, 32 of HMAC) in base64 without padding: the first 48
// give 64 characters, the last 2 give 3.
constexpr std::size_t kCursorChars = 67;
constexpr std::size_t kSessionRefBytes = 16;

using SnapshotID = std::array<std::uint8_t, kIDBytes>;

}  // namespace

// Held by shared_ptr, so a timer callback can reach it through a weak_ptr and find out whether the
// store is still there.
struct Pages::State {
  struct Snapshot {
    Timer expiry;
    std::string binding;
    std::vector<Entry> items;
    Time observedAt{};
  };

  State(const Clock& c, crypto::RandomSource& r) : clock(c), random(r) {}

  const Clock& clock;
  crypto::RandomSource& random;
  sync::Mutex mu;
  crypto::SecretBytes key GUARDED_BY(mu);
  std::map<SnapshotID, Snapshot> snapshots GUARDED_BY(mu);
  bool closed GUARDED_BY(mu) = false;

  // A snapshot is dropped as soon as now reaches observedAt + Lifetime; at that exact moment it
  // already counts as expired.
  void pruneLocked(Time now) REQUIRES(mu) {
    std::erase_if(snapshots, [now](auto& entry) { return !(entry.second.observedAt + Lifetime > now); });
  }

  // The offset goes in high byte first: 300 would become 1 and 44. Next puts it together again in
  // the same order.
  std::string cursorLocked(const SnapshotID& id, std::size_t offset) const REQUIRES(mu) {
    encoding::Bytes bytes(id.begin(), id.end());
    bytes.push_back(static_cast<std::uint8_t>(offset >> 8));
    bytes.push_back(static_cast<std::uint8_t>(offset & 0xFF));
    const auto mac = crypto::HmacSha256(key.view(), bytes);
    bytes.insert(bytes.end(), mac.begin(), mac.end());
    return encoding::RawURLEncoding.Encode(encoding::ByteView(bytes));
  }

  // offset must not exceed items.size(), or the iterators run past the end; First passes 0 and
  // Next tests it before the call. Expiry counts from the observation, so reading later pages does
  // not extend it.
  Page pageLocked(const SnapshotID& id, const std::vector<Entry>& items, Time observed_at, std::size_t offset) const
      REQUIRES(mu) {
    Page page;
    const std::size_t end = std::min(items.size(), offset + PageSize);
    page.Items.assign(items.begin() + static_cast<std::ptrdiff_t>(offset),
                      items.begin() + static_cast<std::ptrdiff_t>(end));
    page.ObservedAt = observed_at;
    page.ExpiresAt = observed_at + Lifetime;
    if (end < items.size()) page.NextCursor = cursorLocked(id, end);
    return page;
  }
};

Result<std::unique_ptr<Pages>> NewPages(const Clock& clock, crypto::RandomSource& random) {
  auto state = std::make_shared<Pages::State>(clock, random);
  {
    // Not shared yet; the lock only states that the key is the mutex's.
    sync::MutexLock lock(state->mu);
    state->key = crypto::SecretBytes(crypto::kSha256Size);
    QB_CHECK(random.Fill(state->key.span()));
  }
  return std::unique_ptr<Pages>(new Pages(std::move(state)));
}

Pages::~Pages() { Close(); }

void Pages::Close() {
  std::map<SnapshotID, State::Snapshot> dropped;
  {
    sync::MutexLock lock(state_->mu);
    // First and Next test this flag before they touch the key, so no cursor is made or checked
    // with the wiped key.
    state_->closed = true;
    crypto::Wipe(state_->key.span());
    dropped.swap(state_->snapshots);
  }
  // Their timers stop as they go; a removal that is already running finds
  // the map empty.
}

Result<Page> Pages::First(std::string_view binding, const std::vector<Player>& players, Time now) {
  sync::MutexLock lock(state_->mu);
  // Pruned before the count below, so expired snapshots take up no places even if their timers
  // have yet to run.
  state_->pruneLocked(now);
  if (state_->closed || binding.empty() || binding.size() > kMaxBindingBytes || now == Time{} ||
      players.size() > kMaxPlayers) {
    return Fail(ErrCursor);
  }
  if (state_->snapshots.size() >= kMaxSnapshots) return Fail(ErrCapacity);
  SnapshotID id{};
  QB_CHECK(state_->random.Fill(id));
  if (state_->snapshots.contains(id)) return Fail(ErrCapacity);

  std::vector<Entry> items;
  items.reserve(players.size());
  for (const Player& player : players) {
    std::array<std::uint8_t, kSessionRefBytes> ref{};
    QB_CHECK(state_->random.Fill(ref));
    items.push_back(Entry{.SessionRef = encoding::RawURLEncoding.Encode(encoding::ByteView(ref)),
                          .PlatformID = player.PlatformID,
                          .DisplayName = player.DisplayName});
  }
  // Must come before items is moved into the snapshot below.
  Page page = state_->pageLocked(id, items, now, 0);
  // A list that fits one page gets no next cursor, so nothing is stored for it.
  if (items.size() > PageSize) {
    State::Snapshot snapshot{.binding = std::string(binding), .items = std::move(items), .observedAt = now};
    // A strong pointer would make the state keep itself alive through its snapshot, the timer and
    // the callback.
    std::weak_ptr<State> weak = state_;
    snapshot.expiry = state_->clock.AfterFunc(Lifetime, [weak, id] {
      auto state = weak.lock();
      if (!state) return;
      // Declared outside the locked block, so the snapshot and its timer are destroyed after mu is
      // released.
      std::optional<State::Snapshot> removed;
      {
        sync::MutexLock lock(state->mu);
        auto it = state->snapshots.find(id);
        if (it == state->snapshots.end()) return;
        removed.emplace(std::move(it->second));
        state->snapshots.erase(it);
      }
    });
    // mu has been held since before the timer was set, so the callback cannot look for the entry
    // until it is in the map.
    state_->snapshots.emplace(id, std::move(snapshot));
  }
  return page;
}

// Reads a stored page without using up the cursor: with the same binding it gives the same page
// again until the snapshot expires or the store closes.
Result<Page> Pages::Next(std::string_view binding, std::string_view cursor, Time now) {
  sync::MutexLock lock(state_->mu);
  state_->pruneLocked(now);
  if (state_->closed || cursor.size() != kCursorChars) return Fail(ErrCursor);
  auto decoded = encoding::RawURLEncoding.Decode(cursor);
  if (!decoded || decoded->size() != kCursorBytes) return Fail(ErrCursor);
  const encoding::ByteView bytes(*decoded);
  // The identifier and the offset are parsed only after the HMAC over them has matched.
  const auto mac = crypto::HmacSha256(state_->key.view(), bytes.first(kSealedBytes));
  if (!crypto::ConstantTimeEqual(encoding::ByteView(mac), bytes.subspan(kSealedBytes))) return Fail(ErrCursor);
  SnapshotID id{};
  std::copy_n(bytes.begin(), kIDBytes, id.begin());
  const std::size_t offset = (std::size_t{bytes[kIDBytes]} << 8) | bytes[kIDBytes + 1];
  auto it = state_->snapshots.find(id);
  if (it == state_->snapshots.end()) return Fail(ErrCursor);
  const State::Snapshot& snapshot = it->second;
  // A cursor may point only to the start of a later page, so 0 and offsets between page starts are
  // refused. The test against the item count is the one pageLocked relies on.
  if (snapshot.binding != binding || now < snapshot.observedAt || offset == 0 || offset % PageSize != 0 ||
      offset >= snapshot.items.size()) {
    return Fail(ErrCursor);
  }
  return state_->pageLocked(id, snapshot.items, snapshot.observedAt, offset);
}

}  // namespace qb::gamehost::playerquery
