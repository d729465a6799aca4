// The whole content of a file, for tests that compare or serve it.
//
//   std::string archive = qb::test::ReadFile(dir.path() / "server.zip");
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace qb::test {

// The content of the file at path, "" when it cannot be opened or read to
// its end (a /proc file of a process that exited meanwhile fails with
// ESRCH). Copied buffer by buffer: a character iterator over a server
// archive took seconds in the sanitizer build.
inline std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  // The copy fails, without throwing, when it copies nothing (an empty
  // file) or the read fails.
  if (in) text << in.rdbuf();
  return text.fail() ? std::string() : std::move(text).str();
}

}  // namespace qb::test
