#include "modmanager/executor/stepped_files.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/executor_test_streams.h"

namespace qb::modmanager::executor {
namespace {

using streamtest::readAll;
using streamtest::stringReader;

// Keeps what each write delivered, and what the stepped port had reported
// at the moment each part of it arrived.
class recordingFiles final : public ports::RecoveryFiles {
 public:
  std::map<std::string, std::string> written;
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context&, const ports::ManagedPath&,
                                                  const ports::Decimal&) override {
    return Fail(domain::CodeNotFound.AsError());
  }
  Error Replace(const Context&, const ports::ManagedPath& path, ports::Reader& content, const ports::Decimal&,
                const std::optional<domain::Digest>&) override {
    Result<std::string> all = readAll(content);
    if (!all) return all.error();
    written[path.Root.String() + "/" + path.Relative.String()] = *all;
    return {};
  }
  Error Remove(const Context&, const ports::ManagedPath&, const domain::Digest&) override { return {}; }
  Error SyncRecovery(const Context&, const std::vector<ports::RootName>&) override { return {}; }
};

TEST(SteppedFiles, ReportsTheMiddleAndEndOfEachWriteWithItsOrdinalAndPassesTheContentOn) {
  auto inner = std::make_shared<recordingFiles>();
  std::vector<std::pair<FileStepPoint, std::uint64_t>> seen;
  SteppedFiles files(inner, [&](FileStepPoint p, std::uint64_t write) { seen.emplace_back(p, write); });
  const ports::Decimal max = *domain::NewDecimal(1 << 20);
  stringReader a("alpha plugin"), image("old"), b("beta plugin!"), empty("");
  ASSERT_FALSE(files.Replace(Background(), {ports::RootInstall, "mods/a.dll"}, a, max, std::nullopt));
  ASSERT_FALSE(files.Replace(Background(), {ports::RootModJournal, "op/before-2"}, image, max, std::nullopt));
  ASSERT_FALSE(files.Replace(Background(), {ports::RootConfig, "b.json"}, b, max, std::nullopt));
  ASSERT_FALSE(files.Replace(Background(), {ports::RootInstall, "mods/empty"}, empty, max, std::nullopt));

  // Before-images are not counted among the writes; an empty file has no
  // middle.
  const std::vector<std::pair<FileStepPoint, std::uint64_t>> want = {
      {FileStepPoint::MidWrite, 1},         {FileStepPoint::BeforeRename, 1},
      {FileStepPoint::BeforeImageSaved, 0}, {FileStepPoint::MidWrite, 2},
      {FileStepPoint::BeforeRename, 2},     {FileStepPoint::BeforeRename, 3}};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(inner->written, (std::map<std::string, std::string>{{"INSTALL/mods/a.dll", "alpha plugin"},
                                                               {"MOD_JOURNAL/op/before-2", "old"},
                                                               {"CONFIG/b.json", "beta plugin!"},
                                                               {"INSTALL/mods/empty", ""}}));
}

TEST(ParseCommitKillPoint, TakesAWriteOrARenameWithItsOrdinalAndRefusesAnythingElse) {
  EXPECT_EQ(*ParseCommitKillPoint("write:1"), (CommitKillPoint{FileStepPoint::MidWrite, 1}));
  EXPECT_EQ(*ParseCommitKillPoint("rename:12"), (CommitKillPoint{FileStepPoint::BeforeRename, 12}));
  for (std::string_view bad : {"", "write", "write:", "write:0", "write:-1", "write:+1", "write:1x", "rename: 2",
                               "Write:1", "kill:1", "image:1", "rename:99999999999999999999999"}) {
    auto parsed = ParseCommitKillPoint(bad);
    ASSERT_FALSE(parsed) << bad;
    EXPECT_TRUE(domain::HasCode(parsed.error(), domain::CodeInvalidInput)) << bad;
  }
}

}  // namespace
}  // namespace qb::modmanager::executor
