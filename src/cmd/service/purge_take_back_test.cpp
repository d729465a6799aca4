#include "cmd/service/purge_take_back.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cmd/service/entry.h"
#include "cmd/service/exit_status.h"

namespace qb::cmd::service {
namespace {

// Only names of instance accounts reach the take-back: anything else is
// refused before an account is looked up or a folder touched.
TEST(PurgeTakeBack, RefusesWhatIsNotAnInstanceAccountsName) {
  for (const std::string name : {"root", "qbgh0123456789AB", "qbgh0123456789a", "qbgh0123456789abc", "", "qbgh-/../x"}) {
    std::vector<std::string> lines;
    const std::vector<std::string> args{std::string(kPurgeTakeBackArgument), "qbgh0123456789ab", name};
    EXPECT_EQ(runEntry(args, {.printLine = [&](std::string_view line) { lines.emplace_back(line); }}), kExitUsage)
        << name;
    ASSERT_EQ(lines.size(), 1u) << name;
    EXPECT_EQ(lines[0], "quillbrook-service --internal-purge-take-back: \"" + name +
                            "\" is not the name of an instance account");
  }
}

}  // namespace
}  // namespace qb::cmd::service
