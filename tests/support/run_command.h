// Runs a command line of the real tools tests check our bytes against (zip,
// tar, openssl, sqlite3, ...), with standard error merged into the output.
#pragma once

#include <string>
#include <utility>

namespace qb::test {

// The exit status (-1 when the command did not exit normally) and everything
// it printed.
std::pair<int, std::string> RunCommand(const std::string& command);

}  // namespace qb::test
