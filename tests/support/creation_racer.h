// A process of another account that puts a folder of its own in place of
// each directory this process creates in a folder that account can write:
// it watches the folder (inotify), and at once renames every new directory
// whose name begins with a prefix aside and makes its own under the name.
// This is what the owner of a chosen parent folder can do to the service
// between a creation and the next step that looks the name up again.
//
//   auto racer = QB_TRY(test::CreationRacer::Start({.folder = parent, .prefix = ".quillbrook-instance-"}));
//   ... create under parent ...
//   size_t swaps = racer.Stop();
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error/error.h"

namespace qb::test {

struct CreationRaceOptions {
  std::uint32_t uid = 60001, gid = 60001;  // the racing account
  std::string folder;                      // absolute; the account must be able to write it
  std::string prefix;                      // only directories whose name begins with it are replaced
  std::size_t max_swaps = 1000;            // the racer stops by itself after this many
  // The account's supplementary groups (none when empty): a member of the
  // local users' group.
  std::vector<gid_t> groups;
  // Set: in place of replacing directories, the racer rewrites the file of
  // this name in folder with rewrite_with (opened for writing, created
  // when missing, truncated; where the file refuses it, a file of its own
  // renamed over the name) once before Start returns and after every
  // event of another's in the folder (a file created, or changed in its
  // modes or lists; its own rewrites make none), until max_swaps events.
  // The count is then of the
  // rewrites that landed. This is what an account that may write in a
  // folder of tools does to the program the service fills it with.
  std::string rewrite;
  std::string rewrite_with;
};

class CreationRacer {
 public:
  CreationRacer() = default;
  CreationRacer(CreationRacer&& other) noexcept;
  CreationRacer& operator=(CreationRacer&& other) noexcept;
  CreationRacer(const CreationRacer&) = delete;
  CreationRacer& operator=(const CreationRacer&) = delete;
  ~CreationRacer();

  // Returns once the racer watches the folder (and, rewriting, made its
  // first rewrite: first_rewrite_landed tells whether it did).
  static Result<CreationRacer> Start(const CreationRaceOptions& options);
  bool first_rewrite_landed() const { return first_landed_; }
  // Stops the racer and returns how many directories it replaced.
  std::size_t Stop();

 private:
  pid_t pid_ = -1;
  int stop_ = -1;    // written to stop the racer
  int result_ = -1;  // the racer's count arrives here
  bool first_landed_ = false;
};

}  // namespace qb::test
