/*
 * Hands out a download's byte ranges to workers and hashes the file behind them while it is still
 * arriving. A worker's path is Take, then Reserve before a write and Secure after it, then
 * Release; Unsecure comes before counted bytes are written again. Secure wakes the hash threads
 * that sleep in Await at an offset just filled, and they read those bytes back from the part file.
 * Generation counters tie the two halves together: a reset moves them, and a digest made under an
 * older number no longer counts. The pieces' lock may be taken under the hash's lock, never the
 * other way round.
 */
#include "gamehost/deploy/download/pieces.h"

#include <algorithm>

#include "base/dialer/errors.h"
#include "base/encoding/hex.h"

namespace qb::gamehost::download {
namespace {

bool pendingSegment(const std::vector<size_t>& pending, size_t segment) {
  return std::find(pending.begin(), pending.end(), segment) != pending.end();
}

// Takes a hasher of its own, since Final closes it; a caller that wants to go on hashing passes a
// Clone.
std::string hexOf(crypto::Sha256 hasher) {
  auto d = hasher.Final();
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

}  // namespace

HTTPArtifactPieces::HTTPArtifactPieces(size_t segments)
    : failures_(segments, 0), segment_generation_(segments, 0), followers_(1 + segments) {}

void HTTPArtifactPieces::Plan(const std::vector<HTTPArtifactSegment>& plan, const std::vector<bool>& completed) {
  sync::MutexLock lock(mu_);
  pieces_.clear();
  for (size_t i = 0; i < plan.size(); ++i) {
    Piece p{.start = plan[i].Start, .end = plan[i].End, .segment = i};
    // completed may be shorter than the plan; segments past its end count as not completed.
    if (i < completed.size() && completed[i]) {
      p.secured = p.reserved = p.Length();
      p.state = State::kDone;
    }
    pieces_.emplace(p.start, p);
  }
  wakeAllLocked();
}

void HTTPArtifactPieces::PlanSingle(int64_t size) {
  sync::MutexLock lock(mu_);
  pieces_.clear();
  pieces_.emplace(0, Piece{.start = 0, .end = size - 1, .segment = 0});
  // Every counter moves, the file's and each segment's, so that no hash keeps what it read under
  // the earlier plan.
  ++generation_;
  for (auto& g : segment_generation_) ++g;
  wakeAllLocked();
}

size_t HTTPArtifactPieces::Workers(const std::vector<size_t>& pending, size_t limit) const {
  sync::MutexLock lock(mu_);
  size_t n = 0;
  for (const auto& [key, p] : pieces_) {
    if (p.state != State::kFree || !pendingSegment(pending, p.segment)) continue;
    // Take never cuts a piece that has bytes on disk, so such a piece occupies one worker. An
    // untouched one counts once per whole MiB, 10 MiB as 10, and at least once.
    n += p.secured > 0 ? 1 : static_cast<size_t>(std::max<int64_t>(1, p.Length() / kHTTPArtifactPieceMin));
  }
  return std::clamp<size_t>(n, 1, std::max<size_t>(limit, 1));
}

std::optional<HTTPArtifactPieces::Claim> HTTPArtifactPieces::Take(const std::vector<size_t>& pending, int round,
                                                                  size_t workers, bool single) {
  sync::MutexLock lock(mu_);
  int64_t free_bytes = 0;
  Piece* first = nullptr;
  for (auto& [key, p] : pieces_) {
    if (p.state != State::kFree || !pendingSegment(pending, p.segment)) continue;
    free_bytes += p.Length() - p.secured;
    // The map is ordered by start, so the first match is the lowest. A piece that failed in this
    // round still adds to free_bytes but is passed over.
    if (first == nullptr && p.failed_round != round) first = &p;
  }
  if (first != nullptr) {
    if (!single && first->secured == 0) {
      // Long pieces while much is free (fewer requests), short ones towards
      // the end (the last pieces end together, and little lies beyond the
      // stretch the hash has reached when the last byte arrives).
      const int64_t share = free_bytes / static_cast<int64_t>(4 * std::max<size_t>(workers, 1));
      const int64_t cut = std::clamp(share, kHTTPArtifactPieceMin, kHTTPArtifactPieceMax);
      // The rest must be a full minimum piece too, so 1.5 MiB stays whole. The pointer first
      // survives the emplace because map nodes do not move.
      if (first->Length() - cut >= kHTTPArtifactPieceMin) {
        Piece rest{.start = first->start + cut, .end = first->end, .segment = first->segment};
        first->end = first->start + cut - 1;
        pieces_.emplace(rest.start, rest);
      }
    }
    first->state = State::kActive;
    // The new claim goes on from what is on disk; anything an earlier request reserved beyond that
    // is void.
    first->reserved = first->secured;
    ++first->claims;
    return Claim{first->start, first->segment, false};
  }
  if (single) return std::nullopt;
  // Nothing free: the running piece with most left gives up the second
  // half of what it has not yet reserved, a slow request's first of all.
  Piece* victim = nullptr;
  int64_t most = 0;
  for (auto& [key, p] : pieces_) {
    if (p.state != State::kActive || !pendingSegment(pending, p.segment)) continue;
    // Counted from reserved, not secured: bytes the running request may already be writing must
    // not go to a second worker.
    const int64_t left = p.end + 1 - (p.start + p.reserved);
    if (left > most) {
      most = left;
      victim = &p;
    }
  }
  if (victim == nullptr || most < kHTTPArtifactSplitMin) return std::nullopt;
  // A piece from 0 to 8 MiB with 2 MiB reserved has 6 MiB left, so mid is 5 MiB: the running
  // request keeps 3 MiB and the new claim gets 3 MiB. An odd byte goes to the new claim.
  const int64_t mid = victim->start + victim->reserved + most / 2;
  Piece taken{.start = mid, .end = victim->end, .segment = victim->segment, .claims = 1, .state = State::kActive};
  victim->end = mid - 1;
  pieces_.emplace(mid, taken);
  return Claim{mid, taken.segment, true};
}

HTTPArtifactPieces::Piece HTTPArtifactPieces::Get(int64_t key) const {
  sync::MutexLock lock(mu_);
  return pieces_.at(key);
}

int64_t HTTPArtifactPieces::Reserve(int64_t key, int64_t offset, int64_t n) {
  sync::MutexLock lock(mu_);
  Piece& p = pieces_.at(key);
  // With end lowered to 4999, a request at offset 4000 that asks for 4096 bytes gets 1000, and at
  // offset 5000 it gets 0: the rest is another worker's.
  const int64_t allowed = std::clamp<int64_t>(p.end + 1 - offset, 0, n);
  p.reserved = std::max(p.reserved, offset + allowed - p.start);
  return allowed;
}

int64_t HTTPArtifactPieces::Secure(int64_t key, int64_t end) {
  sync::MutexLock lock(mu_);
  Piece& p = pieces_.at(key);
  const int64_t before = p.start + p.secured;
  // A repeated or older end counts nothing, so a caller that sums the results counts no byte
  // twice.
  if (end <= before) return 0;
  p.secured = end - p.start;
  p.reserved = std::max(p.reserved, p.secured);
  wakeLocked(before, end);
  return end - before;
}

// Must be called before the first byte is written again: a hash compares generations after its
// read and relies on the number having moved by then. The piece's state stays as it is, and other
// segments' generations do not move.
int64_t HTTPArtifactPieces::Unsecure(int64_t key) {
  sync::MutexLock lock(mu_);
  Piece& p = pieces_.at(key);
  const int64_t counted = p.secured;
  p.secured = 0;
  p.reserved = 0;
  ++generation_;
  ++segment_generation_[p.segment];
  wakeAllLocked();
  return counted;
}

bool HTTPArtifactPieces::Release(int64_t key, bool done, int round) {
  sync::MutexLock lock(mu_);
  Piece& p = pieces_.at(key);
  if (done) {
    p.state = State::kDone;
    return segmentWholeLocked(p.segment);
  }
  // Bytes on disk are kept for the next claim; failed_round holds the piece back until a later
  // round.
  p.state = State::kFree;
  p.failed_round = round;
  p.reserved = p.secured;
  return false;
}

int HTTPArtifactPieces::Failures(size_t segment) const {
  sync::MutexLock lock(mu_);
  return failures_.at(segment);
}

void HTTPArtifactPieces::SetFailures(size_t segment, int failures) {
  sync::MutexLock lock(mu_);
  failures_.at(segment) = failures;
}

// A segment without a single piece is not whole, which is what any is for.
bool HTTPArtifactPieces::segmentWholeLocked(size_t segment) const {
  bool any = false;
  for (const auto& [key, p] : pieces_) {
    if (p.segment != segment) continue;
    if (p.state != State::kDone) return false;
    any = true;
  }
  return any;
}

HTTPArtifactPieces::Reach HTTPArtifactPieces::ReachOf(const Stretch& s) const {
  sync::MutexLock lock(mu_);
  return reachLocked(s);
}

uint64_t HTTPArtifactPieces::Generation(size_t segment) const {
  sync::MutexLock lock(mu_);
  return generationLocked(segment);
}

uint64_t HTTPArtifactPieces::generationLocked(size_t segment) const {
  return segment == kWholeFile ? generation_ : segment_generation_.at(segment);
}

// Walks from the piece that holds at through its neighbours until the first gap. With 0-99 fully
// on disk and 40 bytes of 100-199, the reach from 0 is 140; bytes on disk beyond that do not
// count.
HTTPArtifactPieces::Reach HTTPArtifactPieces::reachLocked(const Stretch& s) const {
  int64_t at = s.at;
  auto it = pieces_.upper_bound(at);
  if (it != pieces_.begin()) {
    for (--it; it != pieces_.end() && at < s.end; ++it) {
      const Piece& p = it->second;
      const int64_t on_disk = p.start + p.secured;
      if (p.start > at || on_disk <= at) break;
      at = on_disk;
      if (p.secured < p.Length()) break;  // more of this piece is still to come
    }
  }
  return {std::min(at, s.end), generationLocked(s.segment)};
}

// seen[i] is the generation hash i was built on. A moved generation returns at once even when no
// new byte is there, so that the caller can start over. The reaches are read afresh after each
// wake-up, so a needless one does no harm.
bool HTTPArtifactPieces::Await(size_t slot, const std::vector<Stretch>& stretches, const std::vector<uint64_t>& seen,
                               std::vector<Reach>& reaches) {
  sync::UniqueLock lock(mu_);
  Follower& f = followers_.at(slot);
  while (true) {
    if (f.stopped) return false;
    reaches.clear();
    bool ready = false;
    for (size_t i = 0; i < stretches.size(); ++i) {
      reaches.push_back(reachLocked(stretches[i]));
      if (reaches.back().end > stretches[i].at || reaches.back().generation != seen[i]) ready = true;
    }
    if (ready) return true;
    // Armed under the same lock the reaches were read under: a write
    // counted after them finds the follower waiting for it.
    f.waiting_at.clear();
    for (const auto& s : stretches) {
      if (s.at < s.end) f.waiting_at.push_back(s.at);
    }
    f.poked = false;
    f.cv.Wait(lock, [&f]() REQUIRES(mu_) { return f.poked || f.stopped; });
  }
}

// Clears stopped, so that a slot can serve a later hash. It has to run before that hash's thread
// calls Await, which would otherwise return false at once.
void HTTPArtifactPieces::Attach(size_t slot) {
  sync::MutexLock lock(mu_);
  Follower& f = followers_.at(slot);
  f.waiting_at.clear();
  f.poked = false;
  f.stopped = false;
}

void HTTPArtifactPieces::Stop(size_t slot) {
  sync::MutexLock lock(mu_);
  followers_.at(slot).stopped = true;
  followers_[slot].cv.NotifyOne();
}

// A follower waits at the first byte it lacks, so only a write over that byte can help it: with
// one waiting at 500, a write of 600 to 899 wakes nobody.
void HTTPArtifactPieces::wakeLocked(int64_t from, int64_t to) {
  for (auto& f : followers_) {
    if (f.poked) continue;
    for (int64_t at : f.waiting_at) {
      if (at >= from && at < to) {
        f.poked = true;
        f.cv.NotifyOne();
        break;
      }
    }
  }
}

void HTTPArtifactPieces::wakeAllLocked() {
  for (auto& f : followers_) {
    f.poked = true;
    f.cv.NotifyOne();
  }
}

HTTPArtifactOrderedHash::HTTPArtifactOrderedHash(const PartFile& file, HTTPArtifactPieces& pieces, size_t slot,
                                                 std::vector<Stretch> stretches, std::optional<int64_t> mark)
    : file_(file),
      pieces_(pieces),
      slot_(slot),
      mark_(mark),
      buf_(new char[kRead]),
      digests_(stretches.size() + (mark ? 1 : 0)) {
  for (const auto& s : stretches) {
    segments_.push_back(s.segment);
    Track t;
    t.stretch = s;
    t.start = s.at;
    t.generation = pieces_.Generation(s.segment);
    tracks_.push_back(std::move(t));
  }
  // The digest at the mark comes from track 0's hasher, so it is valid for as long as track 0's
  // generation stands.
  if (mark_) segments_.push_back(tracks_.front().stretch.segment);
  pieces_.Attach(slot_);
  // Started last, since the thread uses everything set up above.
  thread_ = std::thread([this] { follow(); });
}

HTTPArtifactOrderedHash::~HTTPArtifactOrderedHash() { stop(); }

// The order matters: Stop gets the thread out of Await, the join makes its tracks readable here,
// and only then does ended_ tell Digest that nothing more will come. It may run twice, as it does
// when the destructor follows Finish.
void HTTPArtifactOrderedHash::stop() {
  pieces_.Stop(slot_);
  if (thread_.joinable()) thread_.join();
  {
    sync::MutexLock lock(mu_);
    ended_ = true;
  }
  cv_.NotifyAll();
}

void HTTPArtifactOrderedHash::follow() {
  std::vector<Stretch> view;
  std::vector<uint64_t> seen;
  std::vector<HTTPArtifactPieces::Reach> reaches;
  while (true) {
    view.clear();
    seen.clear();
    for (const auto& t : tracks_) {
      view.push_back(t.stretch);
      seen.push_back(t.generation);
    }
    if (!pieces_.Await(slot_, view, seen, reaches)) return;
    // One read for the first stretch (in file order) that can go on, then
    // a fresh look: a segment's hash stuck behind a missing piece never
    // holds up another's.
    for (size_t i = 0; i < tracks_.size(); ++i) {
      Track& t = tracks_[i];
      if (reaches[i].generation != t.generation) {
        restart(i, reaches[i].generation);
        break;
      }
      if (reaches[i].end > t.stretch.at) {
        if (!step(i, reaches[i].end - t.stretch.at)) return;
        break;
      }
    }
  }
}

// Goes back to the stretch's first byte with an empty hasher, since SHA-256 cannot take bytes out
// again. Digests already kept are dropped too, including the one at the mark when track 0 starts
// over.
void HTTPArtifactOrderedHash::restart(size_t i, uint64_t generation) {
  Track& t = tracks_[i];
  t.stretch.at = t.start;
  t.hasher = crypto::Sha256();
  t.generation = generation;
  sync::MutexLock lock(mu_);
  digests_[i].reset();
  if (i == 0 && mark_) digests_[tracks_.size()].reset();
}

bool HTTPArtifactOrderedHash::step(size_t i, int64_t n) {
  Track& t = tracks_[i];
  // Up to the mark first, so that the digest there can be kept.
  if (i == 0 && mark_ && t.stretch.at < *mark_) n = std::min(n, *mark_ - t.stretch.at);
  const size_t want = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(kRead)));
  auto got = file_.ReadAt(t.stretch.at, buf_.get(), want);
  if (!got || *got == 0) {
    {
      sync::MutexLock lock(mu_);
      // A read of nothing means the file is shorter than what was counted, and is reported as a
      // digest mismatch. Either failure ends the hashing of every track here.
      failed_ = got ? dialer::ErrHTTPDigestMismatch : Error(got.error());
    }
    cv_.NotifyAll();
    return false;
  }
  // Bytes are reset (their generation moves) before they are written
  // again: when it has not moved, what was read is what was counted.
  if (const uint64_t g = pieces_.Generation(t.stretch.segment); g != t.generation) {
    restart(i, g);
    return true;
  }
  t.hasher.Update(std::string_view(buf_.get(), *got));
  t.stretch.at += static_cast<int64_t>(*got);
  auto keep = [&](size_t index) {
    // A clone is closed, not the hasher itself, which goes on past the mark.
    std::string digest = hexOf(t.hasher.Clone());
    {
      sync::MutexLock lock(mu_);
      digests_[index] = std::make_pair(std::move(digest), t.generation);
    }
    cv_.NotifyAll();
  };
  // Equality is enough because no read crosses the mark: with a mark at 1.5 MiB, full reads end at
  // 1 MiB and then exactly at 1.5 MiB.
  if (i == 0 && mark_ && t.stretch.at == *mark_) keep(tracks_.size());
  if (t.stretch.at >= t.stretch.end) keep(i);
  return true;
}

Result<std::string> HTTPArtifactOrderedHash::Digest(const Context& ctx, size_t i) {
  // The callback takes and drops the lock before it notifies; without that, the end of ctx could
  // fall between the check of ctx.Err and the Wait below, and the wake-up would be lost.
  auto woken = AfterFunc(ctx, [this] {
    { sync::MutexLock lock(mu_); }
    cv_.NotifyAll();
  });
  sync::UniqueLock lock(mu_);
  while (true) {
    if (failed_) return Fail(failed_);
    if (ctx.Err()) return Fail(Cause(ctx));
    // A digest of an older generation counts as absent, and the wait goes on until the thread has
    // read the stretch again. This comes before the ended_ check, so a digest finished before the
    // stop is still returned.
    if (digests_[i] && digests_[i]->second == pieces_.Generation(segments_[i])) return digests_[i]->first;
    if (ended_) return Fail(Error::New("segment hash ended before the segment was whole"));
    cv_.Wait(lock);
  }
}

std::optional<std::string> HTTPArtifactOrderedHash::Finish(const Context& ctx) {
  stop();
  {
    sync::MutexLock lock(mu_);
    if (failed_) return std::nullopt;
  }
  // With the thread joined, the tracks belong to the caller, so restart and step can be used from
  // here.
  Track& t = tracks_.front();
  while (t.stretch.at < t.stretch.end) {
    if (ctx.Err()) return std::nullopt;
    const auto reach = pieces_.ReachOf(t.stretch);
    if (reach.generation != t.generation) {
      restart(0, reach.generation);
      continue;
    }
    if (reach.end <= t.stretch.at) return std::nullopt;  // not all of it on disk
    if (!step(0, reach.end - t.stretch.at)) return std::nullopt;
  }
  // Bytes may have been reset after the last step made its own check; the digest would then
  // describe content about to be replaced.
  if (pieces_.Generation(t.stretch.segment) != t.generation) return std::nullopt;
  return hexOf(std::move(t.hasher));
}

}  // namespace qb::gamehost::download
