// A body run in a forked child of a test, for what must not touch the test's
// own process: a mount namespace of its own (mounts that vanish with the
// child, never in the host's table), a crash, a file system filled up. The
// child reports one text and an exit code; gtest's assertions do not reach
// the parent from it, so the body reports what it found and the parent
// asserts.
//
//   auto child = test::RunInMountNamespace([&](const test::EndChild& report) {
//     if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") != 0) report("mount failed", 10);
//     report(whatWasFound(), 0);
//   });
//   ASSERT_TRUE(child.Ended()) << child.text;
#pragma once

#include <functional>
#include <string>

namespace qb::test {

// What a child reported: its wait status and the text it wrote.
struct ChildReport {
  int status = 0;
  std::string text;
  // Whether it exited with 0.
  bool Ended() const;
};

// Ends the child with text for the parent and the exit code.
using EndChild = std::function<void(const std::string& text, int code)>;

// Runs body in a child of the test's own; body ends it with report (a body
// that returns ends it with 99).
ChildReport RunInChild(const std::function<void(const EndChild&)>& body);

// RunInChild in a mount namespace of the child's own, every mount in it
// private: what body mounts goes with the child. A namespace that cannot be
// made ends the child with 10, saying so.
ChildReport RunInMountNamespace(const std::function<void(const EndChild&)>& body);

}  // namespace qb::test
