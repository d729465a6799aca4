// The rig of the commit tests that touch files: a journal and the real
// managed file port over an install tree in a directory of the test's
// choosing, the executor, a stopped instance's lease and one transaction.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"
#include "modmanager/executor/commit/batch.h"
#include "modmanager/executor/commit/commit.h"
#include "modmanager/executor/commit/commit_test_plans.h"
#include "modmanager/executor/managed_acl.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/executor/executor_test_streams.h"
#include "modmanager/executor/executor_test_roots.h"
#include "modmanager/persistence/journal/commit_store.h"
#include "modmanager/persistence/journal/operations.h"
#include "modmanager/persistence/journal/recovery.h"
#include "modmanager/persistence/journal/snapshot.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::modmanager::commit::testutil {

namespace stdfs = std::filesystem;
using journal::testutil::TestBinding;
using journal::testutil::TestDigest;

constexpr std::uint32_t kGame = 60001;

inline std::string sha(std::string_view text) { return executor::streamtest::sha256Hex(text); }

// The shared text reader, closable as the file port's content must be.
class stringStream final : public ports::ReadCloser {
 public:
  explicit stringStream(std::string data) : reader_(std::move(data)) {}
  Result<std::size_t> Read(std::span<std::byte> buf) override { return reader_.Read(buf); }
  Error Close() override { return {}; }

 private:
  executor::streamtest::stringReader reader_;
};

// Content whose declared size and digest may differ from what it yields.
inline preparedFile prepared(const ManagedPath& target, const std::string& content, std::int64_t size = -1,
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
inline std::map<std::string, std::string> treeDigest(const stdfs::path& dir) {
  std::map<std::string, std::string> out;
  for (const auto& e : stdfs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    out[stdfs::relative(e.path(), dir).string()] = sha(std::string(std::istreambuf_iterator<char>(in), {}));
  }
  return out;
}

class CommitRig {
 public:
  // Opens (creating when missing) the journal under dir/db and the four
  // roots under dir.
  void open(const stdfs::path& dir) {
    stdfs::create_directories(dir / "db");
    auto j = journal::Journal::Open(Background(), *qb::fs::Dir::Open((dir / "db").string()));
    ASSERT_TRUE(j) << j.error().Message();
    j_ = std::move(*j);
    executor::ManagedFileOptions options;
    for (auto [name, sub] : {std::pair{"INSTALL", "install"}, {"CONFIG", "config"}, {"MOD_JOURNAL", "journal"},
                             {"TEMPORARY", "temp"}}) {
      stdfs::path p = dir / sub;
      if (stdfs::exists(p)) {
        options.Roots[name] = p.string();
        continue;
      }
      stdfs::create_directory(p);
      int fd = ::open(p.c_str(), O_RDONLY | O_DIRECTORY);
      ASSERT_GE(fd, 0);
      executor::managedACL acl{::geteuid(), kGame, false, std::nullopt};
      ASSERT_FALSE(acl.secure(fd, name, true));
      ::close(fd);
      options.Roots[name] = p.string();
    }
    options.GameUID = kGame;
    auto opened = executor::ManagedFiles::Open(Background(), recordTestRoots(options));
    ASSERT_TRUE(opened) << opened.error().Message();
    files = *opened;

    exec.Clock = &clock;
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
    ASSERT_TRUE(*journal::BeginApply(j_, Background(), binding, TestDigest('a'), TestDigest('b'), 0));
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

  // The collaborators of a signed plan's run: the grant, the lease, the
  // storage and the journal's trust of the test scope, at now.
  void wireSigned(ports::InstanceAccess& access, ports::MutationLocker& locker, ports::ManagedStorage& storage,
                  const signing::Verifier& verifier, Time now) {
    exec.Access = &access;
    exec.Locker = &locker;
    exec.Storage = [&storage](ports::MutationLease&) -> Result<ports::ManagedStorage*> { return &storage; };
    exec.Verifier = &verifier;
    exec.TrustFloor = [this](const Context& ctx) { return journal::TrustFloor(j_, ctx, "TEST"); };
    exec.RememberTrust = [this](const Context& ctx, const signing::Evidence& e) {
      return journal::RememberTrust(j_, ctx, "TEST", e);
    };
    clock.Set(now);
  }

  // The scenario's commit (over an install holding mods/a.pak and
  // mods/c.pak) with its steps prepared, its before-images frozen and the
  // operation COMMITTING, no step written yet.
  void startCommit() {
    begin();
    planThree();
    ASSERT_FALSE(tx.prepareSteps(Background(), 10));
    ASSERT_FALSE(freeze());
    ASSERT_TRUE(tx.record(Background(), "COMMITTING", std::nullopt));
  }

  // The same commit interrupted after its first step was written, as a
  // crash while COMMITTING leaves it.
  void interruptCommit() {
    ASSERT_NO_FATAL_FAILURE(startCommit());
    ASSERT_FALSE(tx.applySteps(Background(), 1));
  }

  Error freeze() {
    journal::BeforeManifest m;
    m.PlanID = journal::testutil::TestID(500);
    for (const auto& [path, digest] : tx.original) m.Paths.push_back({path, digest.String()});
    return journal::FreezeBefore(j_, Background(), binding, m);
  }

  journal::Journal j_;
  journal::CommitStore commitStore_{j_};
  std::shared_ptr<executor::ManagedFiles> files;
  // The executor's time: set, never advancing on its own.
  ManualClock clock{FromUnixMilli(1760000000000)};
  Executor exec{.Journal = commitStore_};
  stoppedLease lease;
  transaction tx;
  modwire::Binding binding = TestBinding(1);
  std::uint64_t reserved = 0;
  int receipts = 0;
};

// Grants grant to everyone, or fails with fail when it is set.
class fakeAccess final : public ports::InstanceAccess {
 public:
  ports::AccessGrant grant;
  Error fail;
  Result<ports::AccessGrant> Lookup(const Context&, const ports::Principal&, const ID&) override {
    if (fail) return Fail(fail);
    return grant;
  }
};

// Hands out the rig's lease; Release only counts.
class rigLocker final : public ports::MutationLocker {
 public:
  explicit rigLocker(CommitRig& rig, ID instance = {}) : rig_(rig), instance_(std::move(instance)) {}
  Result<std::unique_ptr<ports::MutationLease>> Acquire(const Context&, const ports::MutationRequest&) override {
    auto lease = std::make_unique<stoppedLease>();
    lease->j = &rig_.j_;
    lease->instance = instance_.empty() ? rig_.binding.InstanceID : instance_;
    return std::unique_ptr<ports::MutationLease>(std::move(lease));
  }

 private:
  CommitRig& rig_;
  ID instance_;
};

class rigStorage final : public ports::ManagedStorage {
 public:
  explicit rigStorage(CommitRig& rig) : rig_(rig) {}
  Result<ports::InstanceStorage> ForInstance(const Context&, const ID&) override {
    return ports::InstanceStorage{rig_.files, ports::GameIdentity{journal::testutil::TestID(600)}, rig_.files, rig_.files};
  }

 private:
  CommitRig& rig_;
};

// Staged content in memory, as a family preparer would hand it over.
class memoryManifest final : public manifest {
 public:
  std::vector<std::pair<executor::staging::File, std::string>> files;
  std::vector<executor::staging::File> Files() const override {
    std::vector<executor::staging::File> out;
    for (const auto& [f, content] : files) out.push_back(f);
    return out;
  }
  Result<std::unique_ptr<ports::ReadCloser>> Open(std::size_t i) const override {
    return std::unique_ptr<ports::ReadCloser>(std::make_unique<stringStream>(files.at(i).second));
  }
  Error Close() override { return {}; }
};

// Package 1's staged files, by path and content.
inline std::unique_ptr<memoryManifest> stagedFiles(const std::vector<std::pair<std::string, std::string>>& outputs) {
  auto m = std::make_unique<memoryManifest>();
  for (const auto& [path, content] : outputs) {
    executor::staging::File f;
    f.Target = ManagedPath{ports::RootInstall, path};
    f.Owner = IdentityN(1);
    f.ArtifactDigest = ContentN(1);
    f.SHA256 = sha(content);
    f.Size = static_cast<std::int64_t>(content.size());
    m->files.emplace_back(f, content);
  }
  return m;
}

// Records what it is handed; a delivery of failAt fails, and onDeliver,
// when set, runs first on every delivery.
class recordingSink final : public ReceiptSink {
 public:
  std::vector<std::uint64_t> delivered;
  int persisted = 0;
  std::uint64_t failAt = 0;  // a delivery of this sequence fails
  std::function<void(const journal::Receipt&)> onDeliver;
  Error Deliver(const Context&, const journal::Receipt& r) override {
    if (onDeliver) onDeliver(r);
    if (r.Body.Event.EventSeq == failAt) return domain::CodeNodeUnavailable.AsError();
    delivered.push_back(r.Body.Event.EventSeq);
    return {};
  }
  Error PersistCompletion(const Context&, const journal::Receipt&) override {
    ++persisted;
    return {};
  }
};

}  // namespace qb::modmanager::commit::testutil
