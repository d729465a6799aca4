// A link race run by a real second account: a process of another uid that
// exchanges a folder the service works in with a link to a decoy, in a loop
// or right after the service's N-th open of the folder, and a record of a
// tree's state as independent tools (sha256sum, stat, getfacl) see it, for
// asserting that nothing outside the tree the service was asked to touch
// changed.
//
//   auto racer = QB_TRY(LinkRacer::Start({.folder = home + "/games", .decoy = victim}));
//   ... the service's operation on home/games ...
//   size_t swaps = racer.Stop();   // home/games is the folder again
//   EXPECT_EQ(DiffTrees(before, SnapshotTree(victim)), "");
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "base/error/error.h"

namespace qb::test {

struct LinkRaceOptions {
  // The racing account; the racer runs under setpriv as this uid and gid,
  // with no supplementary groups.
  uint32_t uid = 60001, gid = 60001;
  // Absolute path of a folder whose parent the racing account can write (a
  // folder in its home). The link is made in the same parent under a name of
  // its own (".<leaf>.race-link").
  std::string folder;
  // What the link points at: a victim tree, a root-owned folder, ...
  std::string decoy;
  // The bound: the racer stops by itself after this many exchanges.
  size_t max_swaps = 2000;
  // 0: exchange in a tight loop from the start. N > 0: wait for the N-th
  // open of the folder itself (inotify IN_OPEN; opens of files inside it and
  // O_PATH opens do not count), then exchange until the bound or Stop.
  // inotify merges identical events that wait unread, so the count is exact
  // for opens each closed before the next (opendir/closedir, a check that
  // opens and closes), and may fall short for opens held at once.
  int after_opens = 0;
  // A pause after each exchange, so that a bound of a few thousand lasts
  // while a longer operation runs; 0: none. Without one, 2000 exchanges take
  // about 10 ms; with pause_us = 1 (a sleep's own cost, some 60 us, is most
  // of it) about 0.15 s.
  uint32_t pause_us = 0;
  // The decoy is a folder beside folder (same parent), exchanged with it
  // directly and no link made: another directory at the folder's name, the
  // substitution a walk that refuses links cannot see. Stop puts both back.
  bool decoy_in_place = false;
};

// Movable; the destructor stops the racer.
class LinkRacer {
 public:
  // Starts the racer and returns once its link is in place and it has made
  // one exchange and back (so a parent it may not change fails here, with
  // the racer's own words), and, with after_opens, its watch is set.
  static Result<LinkRacer> Start(const LinkRaceOptions& options);

  LinkRacer(LinkRacer&& other) noexcept;
  LinkRacer& operator=(LinkRacer&& other) noexcept;
  LinkRacer(const LinkRacer&) = delete;
  LinkRacer& operator=(const LinkRacer&) = delete;
  ~LinkRacer();

  // Stops the racer (if it has not reached its bound), makes sure the
  // original folder is at its name and the link is gone, and returns the
  // exchanges made. Later calls return the same number.
  size_t Stop();

  // Everything the racer printed so far, for a failure message.
  const std::string& output() const { return output_; }

 private:
  LinkRacer() = default;
  void restore();

  pid_t pid_ = -1;
  int out_ = -1;
  std::string folder_;
  std::string link_;
  bool in_place_ = false;
  uint64_t folder_inode_ = 0;
  std::string output_;
  size_t swaps_ = 0;
};

// The rounds of a raced attempt, repeated until its racer has acted, so
// that a verdict never rests on the scheduler giving the racer a turn
// within one short operation. Each round starts its racer (Start proves it
// ready) before the subject begins, and adds the racer's exchanges:
//
//   std::size_t swaps = 0;
//   for (test::RaceRounds raced(16); raced.More(swaps > 0);) {
//     auto racer = test::LinkRacer::Start({... timing by raced.Round() ...});
//     ... the subject, checked ...
//     swaps += racer->Stop();
//   }
//   EXPECT_GT(swaps, 0u);
//
// All `rounds` run; then the same rounds again, in order, until the racer
// has acted (what More is told: an exchange made, and whatever else the test
// needs a round to have reached), up to `repeats` times `rounds` attempts
// in all: a bound of attempts, not of time.
class RaceRounds {
 public:
  explicit RaceRounds(int rounds, int repeats = 12) : rounds_(rounds), limit_(rounds * repeats) {}
  // Whether another attempt runs, given whether the racer has acted yet.
  bool More(bool acted) {
    if (next_ >= limit_ || (next_ >= rounds_ && acted)) return false;
    attempt_ = next_++;
    return true;
  }
  // The attempt, counted from 0 over every repetition.
  int Attempt() const { return attempt_; }
  // The round the attempt repeats, 0 to rounds - 1: its racer's timing.
  int Round() const { return attempt_ % rounds_; }

 private:
  int rounds_;
  int limit_;
  int next_ = 0;
  int attempt_ = -1;
};

// A tree's state as independent tools see it: each entry's relative path
// ("." for the root) mapped to "type mode uid:gid digest acl", where digest
// is sha256sum's for a regular file, "->target" for a link and "-" for the
// rest, and acl is getfacl's entries joined by ','. Links are recorded, never
// followed (a root that is a link is one entry).
struct TreeState {
  std::map<std::string, std::string> entries;
};

// An absent root gives the single entry "." -> "absent", so that a tree that
// vanished differs from an empty folder. A tool that fails gives an entry
// "!" with its words, which differs from every real state.
TreeState SnapshotTree(const std::string& root);

// "" when equal; else one line per difference: "+ path: state" (appeared),
// "- path: state" (vanished), "~ path: before => after".
std::string DiffTrees(const TreeState& before, const TreeState& after);

}  // namespace qb::test
