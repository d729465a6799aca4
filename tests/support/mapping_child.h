// A real child process for tests of process checks: it optionally drops to
// another account, maps a file (as a program maps a loaded module), tells
// the parent it is ready and then waits until it is killed.
//
//   qb::test::MappingChild child({.Uid = 65534, .MapFile = dll});
//   ASSERT_TRUE(child.Ready());
//   ... inspect child.Pid() ...
//   child.Kill();   // also done by the destructor
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace qb::test {

struct MappingChildOptions {
  std::optional<unsigned> Uid;  // drops groups, gid and uid to this when set
  std::string MapFile;          // mapped read-only when not empty
};

class MappingChild {
 public:
  explicit MappingChild(const MappingChildOptions& options);
  ~MappingChild();
  MappingChild(const MappingChild&) = delete;
  MappingChild& operator=(const MappingChild&) = delete;

  // Whether the child got as far as waiting (account dropped, file mapped).
  bool Ready() const { return ready_; }
  pid_t Pid() const { return pid_; }
  // Kills and reaps the child; later calls do nothing.
  void Kill();

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace qb::test
