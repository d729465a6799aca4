// File steps and rollback against the real managed file port over a
// temporary install tree: every file of the tree is compared by SHA-256
// before and after.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/persistence/journal/test_util.h"

namespace qb::modmanager::commit {
namespace {

namespace stdfs = std::filesystem;
using journal::testing::TestBinding;
using journal::testing::TestDigest;

constexpr std::uint32_t kGame = 60001;

std::string sha(std::string_view text) {
  auto d = crypto::Sha256Sum(text);
  return encoding::HexEncode(encoding::ByteView(d.data(), d.size()));
}

class stringStream final : public ports::ReadCloser {
 public:
  explicit stringStream(std::string data) : data_(std::move(data)) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override {
    if (pos_ == data_.size()) return Fail(ports::ErrEndOfStream);
    std::size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  Error Close() override { return {}; }

 private:
  std::string data_;
  std::size_t pos_ = 0;
};

// Content whose declared size and digest may differ from what it yields.
preparedFile prepared(const ManagedPath& target, const std::string& content, std::int64_t size = -1,
                      std::string digest = "") {
  preparedFile f;
  f.target = target;
  f.digest = digest.empty() ? sha(content) : digest;
  f.size = size < 0 ? static_cast<std::int64_t>(content.size()) : size;
  f.open = [content]() -> Result<std::unique_ptr<ports::ReadCloser>> { return std::make_unique<stringStream>(content); };
  return f;
}

// The lease of a stopped instance; it holds the journal's gate for the
// operation it is asked about.
class stoppedLease final : public ports::MutationLease {
 public:
  journal::Journal* j = nullptr;
  ID instance;
  bool running = false;
  Error ConfirmStopped(const Context&) override {
    return running ? domain::CodeInstanceNotStopped.AsError() : Error();
  }
  Error HoldRecoveryGate(const Context& ctx, const ID& operation) override { return j->Hold(ctx, instance, operation); }
  Error Release() override { return {}; }
};

// The SHA-256 of every regular file below dir, by relative path.
std::map<std::string, std::string> treeDigest(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[stdfs::relative(e.path(), dir).string()] = sha(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

class CommitFiles : public journal::testing::JournalTest {
 protected:
  void SetUp() override {
    JournalTest::SetUp();
    executor::ManagedFileOptions options;
    for (auto [name, dir] : {std::pair{"INSTALL", "install"}, {"CONFIG", "config"}, {"MOD_JOURNAL", "journal"},
                             {"TEMPORARY", "temp"}}) {
      stdfs::path p = tree.path() / dir;
      stdfs::create_directory(p);
      int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      executor::managedACL acl{::geteuid(), kGame, false, std::nullopt};
      ASSERT_FALSE(acl.secure(fd, name, true));
      ::close(fd);
      options.Roots[name] = p.string();
    }
    options.GameUID = kGame;
    auto opened = executor::ManagedFiles::Open(Background(), options);
    ASSERT_TRUE(opened) << opened.error().Message();
    files = *opened;

    exec.Journal = &j_;
    exec.Now = [] { return FromUnixMilli(1760000000000); };
    exec.Reserve = [this](const Context&, const ID&, std::uint64_t bytes) -> Result<std::function<void()>> {
      reserved = std::max(reserved, bytes);
      return std::function<void()>([] {});
    };
    exec.OnReceiptRecorded = [this] { ++receipts; };

    lease.j = &j_;
    lease.instance = binding.InstanceID;
    tx.executor = &exec;
    tx.lease = &lease;
    tx.files = files.get();
    tx.recovery = files.get();
    tx.binding = binding;
    tx.before = emptyBaseline(binding.InstanceID, exec.Now());
  }

  void put(const std::string& relative, const std::string& content) {
    stringStream in(content);
    ASSERT_FALSE(files->Replace(Background(), {ports::RootInstall, relative}, in, dec(content.size()), std::nullopt));
  }
  static Decimal dec(std::uint64_t v) { return *domain::NewDecimal(v); }

  // The operation begun and moved to VALIDATING, as the stages before the
  // steps would leave it.
  void begin() {
    ASSERT_TRUE(*j_.BeginApply(Background(), binding, TestDigest('a'), TestDigest('b'), 0));
    ASSERT_TRUE(tx.record(Background(), "PREPARING", std::nullopt));
    ASSERT_TRUE(tx.record(Background(), "VALIDATING", std::nullopt));
  }

  // Plans the three steps of the scenario: a.pak replaced, b.pak created,
  // c.pak removed.
  void planThree() {
    for (const char* path : {"mods/a.pak", "mods/b.pak", "mods/c.pak"}) {
      ManagedPath target{ports::RootInstall, path};
      inspection now = *inspect(Background(), *files, target);
      tx.original[target] = now.digest;
    }
    const ManagedPath a{ports::RootInstall, "mods/a.pak"}, b{ports::RootInstall, "mods/b.pak"},
        c{ports::RootInstall, "mods/c.pak"};
    tx.addStep(a, tx.original[a], sha("new a!"), 5, prepared(a, "new a!"));
    tx.addStep(b, Digest(), sha("new b"), 0, prepared(b, "new b"));
    tx.addStep(c, tx.original[c], Digest(), 5, preparedFile{});
    tx.expected = {{a, sha("new a!")}, {b, sha("new b")}, {c, Digest()}};
  }

  Error freeze() {
    journal::BeforeManifest m;
    m.PlanID = journal::testing::TestID(500);
    for (const auto& [path, digest] : tx.original) m.Paths.push_back({path, digest.String()});
    return j_.FreezeBefore(Background(), binding, m);
  }

  ::qb::test::TempDir tree;
  std::shared_ptr<executor::ManagedFiles> files;
  Executor exec;
  stoppedLease lease;
  transaction tx;
  wire::Binding binding = TestBinding(1);
  std::uint64_t reserved = 0;
  int receipts = 0;
};

TEST_F(CommitFiles, VerifiedStreamsAcceptOnlyTheDeclaredContent) {
  struct Case {
    const char* name;
    preparedFile file;
    bool ok;
  } cases[] = {
      {"exact", prepared({}, "hello"), true},
      {"one byte more", prepared({}, "hello!", 5, sha("hello")), false},
      {"one byte short", prepared({}, "hell", 5, sha("hello")), false},
      {"other digest", prepared({}, "hellO", 5, sha("hello")), false},
      {"empty", prepared({}, ""), true},
  };
  for (const Case& c : cases) {
    Error err = verifyPrepared(Background(), c.file);
    EXPECT_EQ(!err, c.ok) << c.name << ": " << err.Message();
    if (!c.ok) EXPECT_TRUE(domain::HasCode(err, domain::CodeFileConflict)) << c.name;
  }
  // An absent file inspects as the empty digest.
  Result<inspection> none = inspect(Background(), *files, {ports::RootInstall, "nothing/here"});
  ASSERT_TRUE(none) << none.error().Message();
  EXPECT_TRUE(none->digest.empty());
}

TEST_F(CommitFiles, StepsWriteOverWhatWasPlannedAndRecordEachState) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  begin();
  planThree();
  ASSERT_EQ(tx.steps[0].spec.Backup->String(), binding.OperationID.String() + "/before-1");
  EXPECT_FALSE(tx.steps[1].spec.Backup) << "a created file has no before-image";
  ASSERT_EQ(tx.steps[2].spec.Backup->String(), binding.OperationID.String() + "/before-3");

  ASSERT_FALSE(tx.prepareSteps(Background(), 10));
  // The before-images hold exactly the old content.
  EXPECT_EQ(inspect(Background(), *files, backupTarget(tx.steps[2].spec))->digest, Digest(sha("old c")));
  ASSERT_FALSE(freeze());
  ASSERT_TRUE(tx.record(Background(), "COMMITTING", std::nullopt));
  for (const writeStep& step : tx.steps) ASSERT_FALSE(tx.applyStep(Background(), step)) << step.spec.Ordinal;

  // Applying a step a second time writes nothing.
  EXPECT_TRUE(domain::HasCode(tx.applyStep(Background(), tx.steps[0]), domain::CodeOperationConflict));
  ASSERT_FALSE(tx.confirmFinal(Background()));
  auto steps = j_.Steps(Background(), binding.OperationID, 0, 10);
  ASSERT_TRUE(steps);
  for (const journal::Step& s : *steps) EXPECT_EQ(s.State, "APPLIED");

  journal::ActualSet after = emptyBaseline(binding.InstanceID, exec.Now());
  after.Generation = dec(1);
  Result<journal::Receipt> done = tx.record(Background(), "SUCCEEDED", after);
  ASSERT_TRUE(done) << done.error().Message();
  EXPECT_EQ(done->Body.Event.Generation, 1u);
  ASSERT_FALSE(tx.cleanup(Background()));
  EXPECT_FALSE(tx.clearBackups(Background())) << "a second clean-up finds nothing to remove";

  std::map<std::string, std::string> want = {{"mods/a.pak", sha("new a!")}, {"mods/b.pak", sha("new b")}};
  EXPECT_EQ(treeDigest(tree.path() / "install"), want);
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty()) << "before-images are removed after success";
  EXPECT_EQ(receipts, 4);
}

TEST_F(CommitFiles, RefusalsBeforeAnythingIsWritten) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  begin();
  planThree();
  const auto before = treeDigest(tree.path());
  // Ten bytes are touched: a budget of nine saves no before-image at all.
  EXPECT_TRUE(domain::HasCode(tx.prepareSteps(Background(), 9), domain::CodeFileConflict));
  EXPECT_EQ(treeDigest(tree.path()), before);

  // An old file at a before-image path is refused, not overwritten.
  stringStream stale("stale");
  ASSERT_FALSE(files->Replace(Background(), backupTarget(tx.steps[0].spec), stale, dec(5), std::nullopt));
  EXPECT_TRUE(tx.prepareSteps(Background(), 10));
  EXPECT_EQ(inspect(Background(), *files, backupTarget(tx.steps[0].spec))->digest, Digest(sha("stale")));
}

TEST_F(CommitFiles, ATargetChangedAfterPlanningIsNotOverwritten) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  begin();
  planThree();
  ASSERT_FALSE(tx.prepareSteps(Background(), 10));
  ASSERT_FALSE(freeze());
  ASSERT_TRUE(tx.record(Background(), "COMMITTING", std::nullopt));
  stringStream user("user!");
  ASSERT_FALSE(files->Replace(Background(), {ports::RootInstall, "mods/a.pak"}, user, dec(5), Digest(sha("old a"))));
  EXPECT_TRUE(domain::HasCode(tx.applyStep(Background(), tx.steps[0]), domain::CodeFileConflict));
  EXPECT_EQ(inspect(Background(), *files, {ports::RootInstall, "mods/a.pak"})->digest, Digest(sha("user!")));
}

TEST_F(CommitFiles, AFailureWhileWritingRollsEveryFileBack) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  put("mods/keep.txt", "untouched");
  const auto before = treeDigest(tree.path() / "install");
  begin();
  planThree();
  ASSERT_FALSE(tx.prepareSteps(Background(), 10));
  ASSERT_FALSE(freeze());
  ASSERT_TRUE(tx.record(Background(), "COMMITTING", std::nullopt));
  ASSERT_FALSE(tx.applyStep(Background(), tx.steps[0]));
  ASSERT_FALSE(tx.applyStep(Background(), tx.steps[1]));
  // The third step began but its write never happened.
  ASSERT_TRUE(*j_.BeginStep(Background(), binding, 3));

  auto [receipt, err] = tx.failed(Background(), domain::CodeWriteFailed.AsError());
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_ROLLED_BACK");
  ASSERT_TRUE(receipt->Body.Event.Error);
  EXPECT_EQ(receipt->Body.Event.Error->Code, domain::CodeWriteFailed);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeWriteFailed)) << "the cause stays in the error";
  EXPECT_EQ(treeDigest(tree.path() / "install"), before);
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty());
  auto steps = j_.Steps(Background(), binding.OperationID, 0, 10);
  ASSERT_TRUE(steps);
  for (const journal::Step& s : *steps) EXPECT_EQ(s.State, "RESTORED") << s.Ordinal;
}

TEST_F(CommitFiles, AUserEditBeforeTheRollbackParksTheOperation) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  begin();
  planThree();
  ASSERT_FALSE(tx.prepareSteps(Background(), 10));
  ASSERT_FALSE(freeze());
  ASSERT_TRUE(tx.record(Background(), "COMMITTING", std::nullopt));
  ASSERT_FALSE(tx.applyStep(Background(), tx.steps[0]));
  stringStream user("edited by hand");
  ASSERT_FALSE(files->Replace(Background(), {ports::RootInstall, "mods/a.pak"}, user, dec(64), Digest(sha("new a!"))));
  exec.RecoveryEvidence = true;

  auto [receipt, err] = tx.failed(Background(), domain::CodeWriteFailed.AsError());
  ASSERT_TRUE(receipt);
  EXPECT_EQ(receipt->Body.Event.Status.State, "RECOVERY_REQUIRED");
  EXPECT_TRUE(receipt->Body.RecoveryJournalSHA256);
  EXPECT_TRUE(domain::HasCode(err, domain::CodeRecoveryRequired));
  EXPECT_TRUE(domain::HasCode(err, domain::CodeFileConflict));
  // Nothing the user wrote is overwritten and the before-images stay.
  EXPECT_EQ(inspect(Background(), *files, {ports::RootInstall, "mods/a.pak"})->digest, Digest(sha("edited by hand")));
  EXPECT_EQ(treeDigest(tree.path() / "journal").size(), 2u);
  // The gate stays with the parked operation.
  EXPECT_EQ(*j_.GateOwner(Background(), binding.InstanceID), binding.OperationID);
}

TEST_F(CommitFiles, AFailureBeforeCommittingEndsUnchangedAndClearsBackups) {
  put("mods/a.pak", "old a");
  put("mods/c.pak", "old c");
  const auto before = treeDigest(tree.path() / "install");
  begin();
  planThree();
  ASSERT_FALSE(tx.prepareSteps(Background(), 10));
  auto [receipt, err] = tx.failed(Background(), Error::New("reconciliation found a stranger"));
  ASSERT_TRUE(receipt) << err.Message();
  EXPECT_EQ(receipt->Body.Event.Status.State, "FAILED_UNCHANGED");
  EXPECT_EQ(receipt->Body.Event.Error->Code, domain::CodeWriteFailed) << "a cause without a code";
  EXPECT_EQ(treeDigest(tree.path() / "install"), before);
  EXPECT_TRUE(treeDigest(tree.path() / "journal").empty());

  // The repeated command is answered from the journal.
  Executor::replayed again = exec.replay(Background(), TestDigest('a'), TestDigest('b'), 0, binding);
  EXPECT_TRUE(again.answered);
  ASSERT_TRUE(again.receipt);
  EXPECT_EQ(again.receipt->Body.Event.Status.State, "FAILED_UNCHANGED");
  EXPECT_TRUE(domain::HasCode(exec.replay(Background(), TestDigest('c'), TestDigest('b'), 0, binding).err,
                              domain::CodeOperationConflict));
}

}  // namespace
}  // namespace qb::modmanager::commit
