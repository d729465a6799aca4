// Shared fixtures of the journal's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/sqlite/sqlite.h"
#include "base/time/time.h"
#include "modmanager/journalrecords/actual_set.h"
#include "modmanager/persistence/journal/journal.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/receipts.h"
#include "modmanager/journalrecords/workshop.h"
#include "modmanager/signing/material.h"
#include "modmanager/wire/binding.h"
#include "support/crash_harness.h"
#include "support/temp_dir.h"

namespace qb::modmanager::journal::testutil {

// A distinct valid UUIDv7 text for each n.
inline domain::ID TestID(int n) {
  char buf[37];
  std::snprintf(buf, sizeof buf, "0190a000-0000-7000-8000-%012x", n);
  return domain::ID(buf);
}

inline domain::Digest TestDigest(char c) { return domain::Digest(std::string(64, c)); }

inline modwire::Binding TestBinding(int op, int instance = 100, std::uint64_t seq = 10, int command = 0) {
  return modwire::Binding{.HostID = TestID(1),
                       .InstanceID = TestID(instance),
                       .CommandID = TestID(command ? command : op + 1000),
                       .OperationID = TestID(op),
                       .Attempt = 1,
                       .CommandSequence = seq};
}

// Runs sql on the journal's connection, for setting up states that the
// operations of other areas would reach.
inline Error RawExec(Journal& j, const std::string& sql) {
  return j.DB().With([&](sqlite::Connection& c) { return c.ExecScript(sql); });
}

inline bool IsConflict(const Error& e) { return domain::HasCode(e, ErrConflict); }
inline bool IsInvalid(const Error& e) { return Is(e, domain::ErrInvalidValue); }

// A journal opened afresh in a folder of its own for each test.
class JournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir_.path().string()));
    ASSERT_TRUE(j) << j.error().Message();
    j_ = std::move(*j);
  }
  ::qb::test::TempDir dir_;
  Journal j_;
};

}  // namespace qb::modmanager::journal::testutil

namespace qb::modmanager::journal::testutil {

// A committed package of generation gen whose reference is TestID(n).
inline SetMember TestMember(int n, std::uint64_t gen) {
  SetMember m;
  m.Package.Identity = domain::PackageIdentity{.PackageRef = TestID(n),
                                               .SourceID = TestID(900),
                                               .EcosystemID = "thunderstore",
                                               .PackageID = "pkg-" + std::to_string(n),
                                               .RuntimeIdentity = std::nullopt};
  m.Package.InstalledVersion = domain::InstalledVersion{.VersionID = "1.0." + std::to_string(n),
                                                        .ContentSHA256 = TestDigest('c')};
  m.Package.Enabled = true;
  m.Package.Generation = *domain::NewDecimal(gen);
  m.Package.Consistency = "CONSISTENT";
  m.Package.LoadState = "NOT_CHECKED";
  return m;
}

// A normal-form set of the instance at gen holding the given packages, each
// owning one file "mods/<n>.dll".
inline ActualSet TestSet(const domain::ID& instance, std::uint64_t gen, std::vector<int> packages = {201}) {
  ActualSet s;
  s.InstanceID = instance;
  s.Generation = *domain::NewDecimal(gen);
  for (int n : packages) {
    s.Items.push_back(TestMember(n, gen));
    s.Files.push_back(OwnedFile{.Root = "INSTALL",
                                .RelativePath = "mods/" + std::to_string(n) + ".dll",
                                .Owners = {TestID(n)},
                                .SHA256 = TestDigest('d'),
                                .Mutable = false});
  }
  s.Consistency = "CONSISTENT";
  s.ObservedAt = FromUnixMilli(1700000000000);
  return s;
}

}  // namespace qb::modmanager::journal::testutil

namespace qb::modmanager::journal::testutil {

// A receipt body of binding in the given state; terminal states carry set
// (TestSet at gen when none is given) and an error where the state needs one.
inline ReceiptBody TestReceipt(const modwire::Binding& b, std::uint64_t seq, const std::string& state, std::uint64_t gen,
                            std::optional<ActualSet> set = std::nullopt) {
  ReceiptBody body;
  body.Event.Binding = b;
  body.Event.EventSeq = seq;
  body.Event.Status.State = state;
  body.Event.Stage = domain::Terminal(domain::OperationState(state)) ? "FINISHED"
                     : state == "RECOVERY_REQUIRED"                   ? "ROLLING_BACK"
                                                                      : state;
  body.Event.Generation = gen;
  body.Event.Consistency = state == "RECOVERY_REQUIRED" ? "RECOVERY_REQUIRED" : "CONSISTENT";
  if (state == "ROLLING_BACK" || state == "RECOVERY_REQUIRED" || state == "FAILED_ROLLED_BACK") {
    body.Event.Status.RollbackCause = domain::RollbackCause("FAILURE");
  }
  if (state == "CANCELED_ROLLED_BACK") body.Event.Status.RollbackCause = domain::RollbackCause("CANCELLATION");
  if (state == "ROLLING_BACK" || state == "RECOVERY_REQUIRED") body.Event.RecoveryRevision = 1;
  if (state == "FAILED_UNCHANGED" || state == "FAILED_ROLLED_BACK" || state == "RECOVERY_REQUIRED") {
    body.Event.Error = *domain::NewModError(domain::CodeWriteFailed, TestID(7000));
  }
  if (domain::Terminal(domain::OperationState(state))) body.Actual = set ? *set : TestSet(b.InstanceID, gen);
  return body;
}

}  // namespace qb::modmanager::journal::testutil

namespace qb::modmanager::journal::testutil {

// Runs the crash child test on the journal in dir until it has reported at
// least at_least changes, lets it go on for a while, kills it and returns
// the last change it reported (0 when it reported none).
inline std::int64_t KillChildMidway(const char* child_test, const std::string& dir, std::int64_t at_least,
                                    int spin) {
  auto child = ::qb::test::CrashChild::Start(child_test, dir);
  EXPECT_TRUE(child.Started());
  if (!child.Started()) return 0;
  std::int64_t last = 0;
  std::int64_t k = 0;
  while (last < at_least && child.Read(k)) last = k;
  ::qb::test::Spin(spin);
  child.Kill();
  while (child.Read(k)) last = k;
  return last;
}

}  // namespace qb::modmanager::journal::testutil

namespace qb::modmanager::journal::testutil {

// A journal with the native tracking of one instance.
class NativeJournalTest : public JournalTest {
 protected:
  const domain::ID inst = TestID(100), host = TestID(1), account = TestID(2);
  const Time created = FromUnixMilli(1765000000123);
  const Context ctx = Background();

  // The empty set's digest, over the set as the journal's own documents
  // write it.
  domain::Digest emptySet() const {
    const std::string doc = R"({"instance_id":")" + inst.String() +
                            R"(","generation":"0","items":[],"files":[],"consistency":"CONSISTENT","observed_at":"2025-12-06T05:46:40.123Z"})";
    auto d = signing::NativeSetDigest(doc);
    EXPECT_TRUE(d) << d.error().Message();
    return d ? *d : domain::Digest();
  }
  NativeSeed seed(char policy = 'a') const {
    return NativeSeed{inst, host, account, "NEW", created, emptySet(), TestDigest(policy)};
  }
  std::int64_t blocked() {
    return *j_.DB().With([&](sqlite::Connection& c) {
      return c.QueryOne<std::int64_t>("SELECT blocked FROM native_heads WHERE instance_id = ?", inst.String());
    });
  }
  NativeBegin beginOf(const journal::NativeHead& head, int app = 300, int start = 400) const {
    modwire::NativeApplicationBinding b{account,  host, inst, TestID(start), TestID(app), *domain::NewDecimal(head.PreparedGeneration),
                                     head.SetSHA256, head.PolicySHA256, *domain::NewDecimal(1), *domain::NewDecimal(1)};
    return NativeBegin{b, head.Revision};
  }
  // Prepares generation 1 holding packages (each reference TestID(n)) and
  // begins application 300 on it; returns its binding.
  modwire::NativeApplicationBinding startApplication(std::vector<int> packages = {201, 202}) {
    EXPECT_FALSE(journal::InitializeNative(j_, ctx, seed()));
    EXPECT_FALSE(journal::PrepareNative(j_, ctx, inst, host, account, 1, TestSet(inst, 1, packages), TestDigest('a')));
    const NativeBegin begin = beginOf(*journal::GetNativeHead(j_, ctx, inst));
    auto began = journal::BeginNative(j_, ctx, begin, created);
    EXPECT_TRUE(began && *began);
    return begin.Binding;
  }
};

}  // namespace qb::modmanager::journal::testutil

namespace qb::modmanager::journal::testutil {

// A Workshop item of app 1623730, observation version 2, with manifest
// (empty: any manifest).
inline modwire::WorkshopTarget TestTarget(const std::string& manifest = "77") {
  return modwire::WorkshopTarget{.SourceID = TestID(900),
                              .SourceRevision = *domain::NewDecimal(1),
                              .AppID = "1623730",
                              .ItemID = "3000",
                              .ObservationVersion = *domain::NewDecimal(2),
                              .Manifest = manifest};
}

// A seal of the sealed copy named by TestDigest(ref) that fits TestTarget.
inline WorkshopSeal TestSeal(char ref = '1', std::uint64_t files = 1, std::uint64_t bytes = 5) {
  return WorkshopSeal{.Reference = TestDigest(ref),
                      .Manifest = "77",
                      .ObservationVersion = *domain::NewDecimal(2),
                      .SHA256 = TestDigest('5'),
                      .FileCount = files,
                      .TotalBytes = bytes};
}

// The anonymous content of operation op's first attempt, account TestID(2),
// session revision 1.
inline WorkshopContent TestContent(int op, char ref = '1') {
  return WorkshopContent{.Binding = TestBinding(op),
                         .AccountID = TestID(2),
                         .SessionRevision = *domain::NewDecimal(1),
                         .OwnerSID = "",
                         .Target = TestTarget(),
                         .Seal = TestSeal(ref)};
}

}  // namespace qb::modmanager::journal::testutil
