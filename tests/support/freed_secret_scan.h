// Finds copies of a secret that their holder let go without wiping. While a
// scan runs, every heap block freed anywhere in the process (the old block of
// a realloc and a growing string too) is searched for the secrets before the
// allocator takes it back; a block that holds one is recorded with the stack
// that allocated it. Counting the owners alive (LiveUniqueSecrets) cannot see
// a plain copy; this sees the copy itself once it is freed.
//
//   test::FreedSecretScan scan({token});
//   ... the owner gets, uses and drops the token ...
//   auto copies = scan.Stop();
//   EXPECT_EQ(test::OwnCopies(copies), 0u) << test::DescribeCopies(copies);
//
// Built on AddressSanitizer's allocator hooks (the test build's); without
// them Available() is false. One scan at a time in a process.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qb::test {

struct FreedSecretCopy {
  std::size_t secret = 0;           // index into the scan's secrets
  std::size_t blockSize = 0;
  std::vector<void*> stack;         // where the block was allocated, innermost first
  std::string caller;               // the module and offset that asked for the block
  // Allocated inside the HTTP stack (libcurl, OpenSSL, nghttp2): its own
  // buffers, which no caller can reach to wipe.
  bool inHttpLibraries = false;
};

class FreedSecretScan {
 public:
  static bool Available();
  // Starts scanning for the secrets (each at least 8 bytes; at most 8).
  explicit FreedSecretScan(std::vector<std::string> secrets);
  ~FreedSecretScan();
  FreedSecretScan(const FreedSecretScan&) = delete;
  FreedSecretScan& operator=(const FreedSecretScan&) = delete;

  // Stops scanning and returns the copies found (also those past the
  // record's room are counted in Overflow()).
  std::vector<FreedSecretCopy> Stop();
  std::size_t Overflow() const { return overflow_; }

 private:
  std::vector<std::string> secrets_;
  bool running_ = false;
  std::size_t overflow_ = 0;
};

// A copy of a secret found in the process's writable memory as it is now.
struct LiveSecretCopy {
  std::uintptr_t address = 0;
  std::string mapping;  // the line of /proc/self/maps that holds it
};

// Every copy of secret in the process's writable memory now (heap, stacks,
// anonymous and data mappings, resident pages only): one still held, or
// freed and not yet reused, which a reader of the process's memory would
// find alike. The caller keeps the secret only where this scan does not
// look (a literal, in read-only data) and wipes any copy of its own first;
// a running FreedSecretScan holds copies of its secrets.
std::vector<LiveSecretCopy> LiveSecretCopies(std::string_view secret);
// The same in another process's memory (as root, or as a user that may
// trace it). Nothing of the scan's own lies there, so every copy found is
// the process's.
std::vector<LiveSecretCopy> LiveSecretCopiesIn(pid_t pid, std::string_view secret);
// One line per copy, for a failure's message.
std::string DescribeLiveCopies(const std::vector<LiveSecretCopy>& copies);

// The copies the code under test made, not the HTTP stack's.
std::size_t OwnCopies(const std::vector<FreedSecretCopy>& copies);
// One paragraph per copy with its allocation stack, symbolised (which
// starts the sanitizer's symbolizer: for a failure's message), or with only
// the caller's module and offset.
std::string DescribeCopies(const std::vector<FreedSecretCopy>& copies, bool symbolize = true);

}  // namespace qb::test
