// How the incomplete segments of a download are transferred: cut into
// pieces handed out in file order (the next free piece to the worker that
// finished, the rest of a running piece split off for an idle worker once
// nothing is free), so that the stretch of the file on disk without a gap
// from its start grows with arrival; and the hashes that follow that
// stretch, reading back what was just written, so that the whole file's
// digest (and each segment's, which the resume manifest needs) is ready
// moments after the last byte. Internal to the downloader.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context/context.h"
#include "base/crypto/sha256.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "gamehost/deploy/download/manifest.h"

namespace qb::gamehost::download {

// A segment is cut into pieces of at least this length (a shorter segment
// is one piece) and at most the larger one; the pieces shrink as the free
// part of the file does, so that the last ones are short.
inline constexpr int64_t kHTTPArtifactPieceMin = 1 << 20;
inline constexpr int64_t kHTTPArtifactPieceMax = 8 << 20;
// An idle worker takes over the second half of what a running piece has
// left when that is at least this much.
inline constexpr int64_t kHTTPArtifactSplitMin = 1 << 20;

// The pieces of one download and what of each is on disk. One lock, held
// for bookkeeping only: nothing outside is called while it is held.
class HTTPArtifactPieces {
 public:
  enum class State { kFree, kActive, kDone };
  struct Piece {
    int64_t start = 0;
    int64_t end = 0;  // inclusive; lowered when an idle worker takes over the rest
    size_t segment = 0;
    int64_t secured = 0;   // bytes from start on disk and counted
    int64_t reserved = 0;  // bytes from start its request may be writing (at least secured)
    int claims = 0;        // times a worker took it up in this call
    int failed_round = -1; // not taken up again in the round it failed in
    State state = State::kFree;
    int64_t Length() const { return end - start + 1; }
  };
  // A piece handed to a worker: its key (its first byte, which never moves).
  struct Claim {
    int64_t key = 0;
    size_t segment = 0;
    bool split = false;  // taken over from a running piece
  };

  explicit HTTPArtifactPieces(size_t segments);

  // PARALLEL: one free piece per planned segment not yet completed; the
  // completed ones are on disk as a whole.
  void Plan(const std::vector<HTTPArtifactSegment>& plan, const std::vector<bool>& completed);
  // SINGLE: the whole body as one free piece of segment 0, nothing on disk.
  // Whatever was on disk counts as written again.
  void PlanSingle(int64_t size);

  // How many workers the pieces of the pending segments can keep busy, at
  // most limit.
  size_t Workers(const std::vector<size_t>& pending, size_t limit) const;
  // The lowest free piece of a pending segment not failed in this round,
  // cut to the length the free rest of the file calls for; else, unless
  // single, the second half of what the running piece with most left has
  // left. None when there is neither.
  std::optional<Claim> Take(const std::vector<size_t>& pending, int round, size_t workers, bool single);
  Piece Get(int64_t key) const;
  // How many of n bytes at offset the piece's request may write (fewer
  // once its end was lowered); they are reserved for it.
  int64_t Reserve(int64_t key, int64_t offset, int64_t n);
  // The piece has its bytes on disk from its start up to end (exclusive).
  // Returns the bytes newly counted.
  int64_t Secure(int64_t key, int64_t end);
  // None of the piece's bytes is trusted any more; they will be written
  // again. Returns the bytes it had counted.
  int64_t Unsecure(int64_t key);
  // The piece's request has ended, with every byte on disk (done) or not;
  // true when its segment is now whole.
  bool Release(int64_t key, bool done, int round);

  int Failures(size_t segment) const;
  void SetFailures(size_t segment, int failures);

  // For the hashes that follow the file. A stretch's generation changes
  // whenever bytes in it that were counted are to be written again.
  static constexpr size_t kWholeFile = static_cast<size_t>(-1);
  struct Stretch {
    int64_t at = 0;            // next byte to hash
    int64_t end = 0;           // exclusive
    size_t segment = kWholeFile;
  };
  struct Reach {
    int64_t end = 0;  // bytes on disk without a gap from at, up to the stretch's end
    uint64_t generation = 0;
  };
  Reach ReachOf(const Stretch& s) const;
  uint64_t Generation(size_t segment) const;
  // For follower slot: fills reaches for the stretches; when none has
  // anything beyond its at (and none changed generation from seen), waits
  // until a write lands where one waits, bytes are reset, or Stop(slot).
  // False once stopped.
  bool Await(size_t slot, const std::vector<Stretch>& stretches, const std::vector<uint64_t>& seen,
             std::vector<Reach>& reaches);
  // A follower takes slot (from its start), and leaves it (Stop). Slot 0
  // is the whole file's, slot 1 + i segment i's.
  void Attach(size_t slot);
  void Stop(size_t slot);

 private:
  Reach reachLocked(const Stretch& s) const REQUIRES(mu_);
  uint64_t generationLocked(size_t segment) const REQUIRES(mu_);
  void wakeLocked(int64_t from, int64_t to) REQUIRES(mu_);
  void wakeAllLocked() REQUIRES(mu_);
  bool segmentWholeLocked(size_t segment) const REQUIRES(mu_);

  mutable sync::Mutex mu_;
  std::map<int64_t, Piece> pieces_ GUARDED_BY(mu_);
  std::vector<int> failures_ GUARDED_BY(mu_);
  std::vector<uint64_t> segment_generation_ GUARDED_BY(mu_);
  uint64_t generation_ GUARDED_BY(mu_) = 0;
  // Each with its own wake-up: a write wakes only a follower waiting for it.
  struct Follower {
    sync::CondVar cv;
    std::vector<int64_t> waiting_at;
    bool poked = false;
    bool stopped = false;
  };
  std::vector<Follower> followers_ GUARDED_BY(mu_);
};

// SHA-256 of stretches of the part file, taken in file order by one thread
// as the bytes reach the disk (the whole file's by one, each segment's by
// its own, so that a segment's hash stuck behind a missing piece holds up
// no other and the machine's cores share the work). A stretch's hash
// starts over when bytes it has read are to be written again.
class HTTPArtifactOrderedHash {
 public:
  using Stretch = HTTPArtifactPieces::Stretch;
  // mark: an offset inside the first stretch at which its digest so far is
  // kept as one more (index stretches.size()): the first segment's, from
  // the whole file's hash, without a pass of its own.
  HTTPArtifactOrderedHash(const PartFile& file, HTTPArtifactPieces& pieces, size_t slot, std::vector<Stretch> stretches,
                          std::optional<int64_t> mark = std::nullopt);
  ~HTTPArtifactOrderedHash();
  HTTPArtifactOrderedHash(const HTTPArtifactOrderedHash&) = delete;
  HTTPArtifactOrderedHash& operator=(const HTTPArtifactOrderedHash&) = delete;

  // The digest (lower-case hexadecimal) of stretch i, once it has read the
  // whole stretch as the disk now holds it. The caller knows no byte of it
  // will be written again. A read failure is "read_http_download"; the
  // end of ctx its cause.
  Result<std::string> Digest(const Context& ctx, size_t i);
  // Stops the thread and takes stretch 0 to its end in the calling thread:
  // its digest, or none when the bytes are not all on disk or were written
  // again under it (the caller then hashes the file itself).
  std::optional<std::string> Finish(const Context& ctx);

 private:
  struct Track {
    Stretch stretch;
    int64_t start = 0;
    crypto::Sha256 hasher;
    uint64_t generation = 0;
    std::optional<std::string> digest;
  };
  static constexpr size_t kRead = 1 << 20;
  void follow();
  void stop();
  void restart(size_t i, uint64_t generation);
  // Hashes up to n bytes at track i's next byte; false on a read that
  // fails or finds the file shorter.
  bool step(size_t i, int64_t n);

  const PartFile& file_;
  HTTPArtifactPieces& pieces_;
  const size_t slot_;
  std::vector<Track> tracks_;  // the thread's until it has stopped
  std::vector<size_t> segments_;  // each digest's segment (its generation's), fixed
  const std::optional<int64_t> mark_;
  std::unique_ptr<char[]> buf_;
  sync::Mutex mu_;
  sync::CondVar cv_;
  // Under mu_: what Digest waits for.
  std::vector<std::optional<std::pair<std::string, uint64_t>>> digests_ GUARDED_BY(mu_);
  Error failed_ GUARDED_BY(mu_);
  bool ended_ GUARDED_BY(mu_) = false;
  std::thread thread_;
};

}  // namespace qb::gamehost::download
