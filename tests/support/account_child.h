// Processes of a test that act for an account or hold what an account made:
// a child that runs as the account alone (a game's process, as the service
// starts one), and a child of the test's own that keeps a SysV shared memory
// segment attached, as another process of the machine may.
//
//   auto made = test::RunAsAccount(uid, gid, [&] { return std::to_string(::shmget(key, 4096, IPC_CREAT | 0600)); });
//   auto holder = QB_TRY(test::SegmentHolder::Attach(std::stoi(made.text)));
//   ... the segment is attached ...
//   holder.Release();
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

#include "base/error/error.h"
#include "support/child_report.h"

namespace qb::test {

// body in a child that runs as uid and gid alone (no supplementary groups);
// its text is what body answers. A child that cannot switch ends with 10.
ChildReport RunAsAccount(uid_t uid, gid_t gid, const std::function<std::string()>& body);

// What a test made for accounts, removed however it ends: the SysV
// objects of each key, the POSIX message queues and shared memory objects
// of each name ("/name"), then the accounts.
struct AccountLeftovers {
  std::vector<std::string> accounts;
  std::vector<key_t> keys;
  std::vector<std::string> names;
  ~AccountLeftovers();
};

class SegmentHolder {
 public:
  // Returns once the child has the segment attached.
  static Result<SegmentHolder> Attach(int id);

  SegmentHolder(SegmentHolder&& other) noexcept;
  SegmentHolder& operator=(SegmentHolder&&) = delete;
  SegmentHolder(const SegmentHolder&) = delete;
  SegmentHolder& operator=(const SegmentHolder&) = delete;
  // Releases the segment.
  ~SegmentHolder();

  // Lets the segment go and returns once the child has ended. Later calls
  // do nothing.
  void Release();

 private:
  SegmentHolder() = default;
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace qb::test
