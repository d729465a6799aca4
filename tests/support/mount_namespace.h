// A mount namespace of a test's own, for a test that mounts: what it mounts
// there is seen by it and the programs it starts, and by no other test. A
// mount left in the host's table would be copied into every namespace
// another test makes meanwhile (unshare -m, ip netns exec, a service's
// sandbox), and the copy keeps the file system, and its loop device, busy
// after the test unmounts its own.
//
//   if (std::string why = test::EnterNewMountNamespace(); !why.empty()) GTEST_SKIP() << why;
//   RunCommand("mount -o loop '" + image + "' '" + point + "'");  // here only
//
// A body that must run apart from the test's process (it crashes, fills a
// file system) goes into a child inside one: RunInMountNamespace
// (support/child_report.h).
#pragma once

#include <string>

namespace qb::test {

// Moves the calling thread (the test's main thread, so that /proc/self
// reads what the test mounts) into a new mount namespace copied from its
// own, where nothing propagates to or from the one it left. Threads and
// programs it starts afterwards are inside too; it lasts as long as they
// do, and what was mounted in it goes with it. Called again, it moves on to
// a new copy of the namespace it is in. Returns "" on success, else why it
// cannot (not root), for GTEST_SKIP.
std::string EnterNewMountNamespace();

}  // namespace qb::test
