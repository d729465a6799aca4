// Native file steps and inventories: the inventory digest and its entry
// rules, the freeze of an application's step list, the step moves in
// ordinal order, the reads, and a freeze interrupted by a kill.
#include <gtest/gtest.h>

#include "modmanager/domain/errors.h"
#include "modmanager/persistence/journal/internal.h"
#include "modmanager/persistence/journal/native_heads.h"
#include "modmanager/persistence/journal/native_steps.h"
#include "modmanager/persistence/journal/journal_test_util.h"

namespace qb::modmanager::journal {
namespace {

using namespace testutil;

// A file that is present on disk and passes the entry rules as it stands, so a test can break one
// field of it. The expected digest is all e and the observed one all 0, so the two need not match
// for the entry to be accepted.
NativeOutput Code(const std::string& path, std::vector<domain::ID> owners = {TestID(201)}) {
  return NativeOutput{.Target = {"INSTALL", path},
                      .Owners = std::move(owners),
                      .Classification = "CODE",
                      .ExpectedSHA256 = TestDigest('e'),
                      .ObservedSHA256 = TestDigest('0'),
                      .SizeBytes = 5,
                      .Object = NativeObject{"vol-1", "file-1"}};
}

// A target with no file behind it. The observed digest, the object and the size go together,
// because an entry without an observed digest is refused if it still has a size or an object.
NativeOutput Missing(const std::string& path, const std::string& classification = "CODE") {
  NativeOutput o = Code(path);
  o.Classification = classification;
  o.ObservedSHA256.reset();
  o.Object.reset();
  o.SizeBytes = 0;
  // Only CODE must name an expected digest, so the other classes drop it here.
  if (classification != "CODE") o.ExpectedSHA256.reset();
  return o;
}

// Mutable data below a scope root. Such an entry may carry no expected digest, takes a single
// owner, and needs a path strictly below the scope, as in Saves and Saves/slot1.sav.
NativeOutput Scoped(const std::string& scope, const std::string& path) {
  NativeOutput o = Code(path);
  o.Classification = "MUTABLE_DATA";
  o.MutableScopeRoot = scope;
  o.ExpectedSHA256.reset();
  return o;
}

// Sets Files even when the list is empty, so InventoryDigest({}) digests an empty list, while a
// NativeInventory{} has no list at all and is refused.
Result<domain::Digest> InventoryDigest(std::vector<NativeOutput> files) {
  return NativeInventoryDigest(NativeInventory{std::move(files)});
}

TEST(NativeInventoryDigest, IsTakenOverTheProjectionInPathOrder) {
  EXPECT_TRUE(IsInvalid(NativeInventoryDigest(NativeInventory{}).error()));
  EXPECT_EQ(InventoryDigest({})->String(), digest(R"({"Files":[]})"));

  // One code file, written out as the projection's text: objects dropped.
  const std::string one =
      R"({"Files":[{"Target":{"Root":"INSTALL","Relative":"Mods/a.pak"},"Owners":[")" + TestID(201).String() +
      R"("],"Classification":"CODE","ExpectedSHA256":")" + std::string(64, 'e') + R"(","ObservedSHA256":")" +
      std::string(64, '0') + R"(","SizeBytes":5,"Object":null}]})";
  // The fixture has an object, yet the expected text says null. The failure message prints both
  // texts, and the marshalled one still shows the object because it is not the projection.
  EXPECT_EQ(InventoryDigest({Code("Mods/a.pak")})->String(), digest(one)) << one << "\n" << *json::Marshal(NativeInventory{std::vector{Code("Mods/a.pak")}});

  // Files and owners are out of order on purpose: b.pak comes before a.pak, and owner 202 before
  // 201. The digest has to sort both.
  const std::vector<NativeOutput> base = {Code("Mods/b.pak", {TestID(202), TestID(201)}), Code("Mods/a.pak"),
                                          Missing("Mods/c.ini", "MUTABLE_DATA")};
  const domain::Digest want = *InventoryDigest(base);
  // Each edit below touches something the digest must ignore: the file order, the owner order of
  // b.pak, the object identity of a.pak, the presence and size of c.ini, and a whole scoped entry.
  std::vector<NativeOutput> reordered = {base[2], base[1], base[0]};
  reordered[2].Owners = {TestID(201), TestID(202)};
  reordered[1].Object = NativeObject{"vol-9", "file-9"};
  NativeOutput mutated = Code("Mods/c.ini");
  mutated.Classification = "MUTABLE_DATA";
  mutated.ExpectedSHA256.reset();
  mutated.SizeBytes = 77;
  reordered[0] = mutated;  // unscoped mutable data: its content does not count
  reordered.push_back(Scoped("Saves", "Saves/slot1.sav"));
  EXPECT_EQ(*InventoryDigest(reordered), want);

  // The counterpart: each copy of base changes one field that does count, namely an observed
  // digest, a size or a classification.
  std::vector<NativeOutput> changed = base;
  changed[1].ObservedSHA256 = TestDigest('1');
  EXPECT_NE(*InventoryDigest(changed), want);
  changed = base;
  changed[0].SizeBytes = 6;
  EXPECT_NE(*InventoryDigest(changed), want);
  changed = base;
  changed[1].Classification = "GENERATED_CONTROL";
  EXPECT_NE(*InventoryDigest(changed), want);
}

TEST(NativeInventoryDigest, RefusesEntriesThatBreakTheRules) {
  // Edits a fresh valid entry for each case, so no case inherits the damage of another.
  auto with = [](auto edit) {
    NativeOutput o = Code("Mods/a.pak");
    edit(o);
    return o;
  };
  // The 65 owners are all different, TestID(500) to TestID(564), so the refusal comes from their
  // number and not from a repeat.
  std::vector<domain::ID> many;
  for (int n = 0; n < 65; ++n) many.push_back(TestID(500 + n));
  // Some cases sit just past a limit. 1 << 63 is one more than the largest signed 64-bit value,
  // SavesX/a.sav shares the letters of Saves without lying below it, and the NUL string is given
  // its length of 3 so that it is not cut at the NUL.
  const std::vector<std::pair<const char*, NativeOutput>> cases = {
      {"config root", with([](NativeOutput& o) { o.Target.Root = "CONFIG"; })},
      {"escaping path", with([](NativeOutput& o) { o.Target.Relative = "../a.pak"; })},
      {"no owner", with([](NativeOutput& o) { o.Owners.clear(); })},
      {"65 owners", with([&](NativeOutput& o) { o.Owners = many; })},
      {"repeated owner", with([](NativeOutput& o) { o.Owners = {TestID(201), TestID(201)}; })},
      {"bad owner", with([](NativeOutput& o) { o.Owners = {domain::ID("x")}; })},
      {"unknown class", with([](NativeOutput& o) { o.Classification = "DATA"; })},
      {"code without expected", with([](NativeOutput& o) { o.ExpectedSHA256.reset(); })},
      {"bad expected digest", with([](NativeOutput& o) { o.ExpectedSHA256 = domain::Digest("ab"); })},
      {"size above 2^63-1", with([](NativeOutput& o) { o.SizeBytes = std::uint64_t{1} << 63; })},
      {"scoped with expected", with([](NativeOutput& o) {
         // Replaces the entry with a valid scoped one first, so that the expected digest is what
         // breaks it.
         o = Scoped("Saves", "Saves/a.sav");
         o.ExpectedSHA256 = TestDigest('e');
       })},
      {"scoped with two owners", with([](NativeOutput& o) {
         o = Scoped("Saves", "Saves/a.sav");
         o.Owners = {TestID(201), TestID(202)};
       })},
      {"scoped code", with([](NativeOutput& o) { o.MutableScopeRoot = "Mods"; })},
      {"target equals scope", with([](NativeOutput& o) { o = Scoped("Saves", "Saves"); })},
      {"target outside scope", with([](NativeOutput& o) { o = Scoped("Saves", "SavesX/a.sav"); })},
      {"observed without object", with([](NativeOutput& o) { o.Object.reset(); })},
      {"empty object id", with([](NativeOutput& o) { o.Object->FileID = ""; })},
      {"object id of 129 bytes", with([](NativeOutput& o) { o.Object->VolumeSerial = std::string(129, 'v'); })},
      {"object id with NUL", with([](NativeOutput& o) { o.Object->FileID = std::string("a\0b", 3); })},
      {"missing with size", with([](NativeOutput& o) {
         o = Missing("Mods/a.pak");
         o.SizeBytes = 1;
       })},
      {"missing with object", with([](NativeOutput& o) {
         o = Missing("Mods/a.pak");
         o.Object = NativeObject{"v", "f"};
       })},
  };
  for (const auto& [name, entry] : cases) {
    EXPECT_TRUE(IsInvalid(InventoryDigest({entry}).error())) << name;
  }
  // An owner outside the application's owner set.
  EXPECT_TRUE(IsInvalid(normalizeNativeInventory(std::vector{Code("Mods/a.pak", {TestID(999)})}, {TestID(201)}).error()));
  // Case twins are the path tree's conflict, not bad input.
  const Error twins = InventoryDigest({Code("Mods/a.pak"), Code("MODS/A.PAK")}).error();
  // The two paths differ only in case and so name the same file. Callers can tell this apart from
  // malformed input by its code.
  EXPECT_TRUE(domain::HasCode(twins, domain::CodeFileConflict)) << twins.Message();
  // Here a.pak would have to be a file and a directory at once, which is the same kind of
  // conflict.
  const Error nested = InventoryDigest({Code("Mods/a.pak"), Code("Mods/a.pak/b")}).error();
  EXPECT_TRUE(domain::HasCode(nested, domain::CodeFileConflict)) << nested.Message();
}

// The fixture shares its name with the function under test. The tests therefore call
// journal::NativeSteps, since qualified lookup finds the namespace's own function before the class
// in the unnamed namespace.
class NativeSteps : public testutil::NativeJournalTest {
 protected:
  // Leaves b naming a started application with EventSeq 1 and no process bound, the one situation
  // in which a list may be frozen.
  void SetUp() override {
    testutil::NativeJournalTest::SetUp();
    b = startApplication();
    firstEvent();
  }
  // Stands in for the event recorder: the application's state after its
  // first event, bound to a process or not.
  void editApplication(void (*edit)(journal::NativeApplication&)) {
    // The read and the write share one transaction. A failed assertion here ends only this helper,
    // not the test that called it. The edit is a plain function pointer, so only lambdas without
    // captures fit.
    ASSERT_FALSE(j_.DB().Transact(ctx, [&](sqlite::Tx& tx) -> Error {
      journal::NativeApplication app = QB_TRY(readNativeApplication(tx.Conn(), b));
      edit(app);
      return writeNativeApplication(tx, app, false);
    }));
  }
  void firstEvent() {
    editApplication([](journal::NativeApplication& a) { a.EventSeq = 1; });
  }
  // A step whose target already exists. It must bring a backup and the file's security, and the
  // backup name must carry this application's ID. The owners are unsorted so that the freeze has
  // something to normalize.
  NativeStepSpec existing(std::int64_t n, const std::string& path) const {
    return NativeStepSpec{.Ordinal = n,
                          .Output = Code(path, {TestID(202), TestID(201)}),
                          .AfterSHA256 = TestDigest('a'),
                          .Backup = "native/" + b.ApplicationID.String() + "/" + std::to_string(n),
                          .Security = NativeSecurity{"O:BAG:BAD:(A;;FA;;;SY)", true, false, false}};
  }
  // A step that creates its target. There is nothing to save beforehand, so a backup or security
  // would be refused.
  NativeStepSpec fresh(std::int64_t n, const std::string& path) const {
    return NativeStepSpec{.Ordinal = n, .Output = Missing(path), .AfterSHA256 = TestDigest('a')};
  }
  std::vector<NativeStepSpec> three() const {
    return {existing(1, "Mods/a.pak"), fresh(2, "Mods/b.pak"), existing(3, "Mods/c.pak")};
  }
  // Reads through the public page call with its largest limit. The result is dereferenced
  // unchecked, so use it only where that read is expected to succeed.
  std::vector<std::string> states() {
    std::vector<std::string> out;
    const std::vector<NativeStep> steps = *journal::NativeSteps(j_, ctx, b, 0, 1000);
    for (const NativeStep& s : steps) out.push_back(s.State);
    return out;
  }
  // Writes states past the move rules, so a case can start from any combination. Element 0 goes to
  // ordinal 1. The update names no application and would change the steps of every one in the
  // journal.
  void setStates(const std::vector<std::string>& want) {
    for (std::size_t i = 0; i < want.size(); ++i) {
      ASSERT_FALSE(RawExec(j_, "UPDATE native_steps SET state = '" + want[i] + "' WHERE ordinal = " + std::to_string(i + 1)));
    }
  }
  modwire::NativeApplicationBinding b;
  // Shared by the freezes because a replay must bring the same ACL digest; a list that matches
  // with another ACL is a conflict.
  const domain::Digest acl = TestDigest('7');
};

TEST_F(NativeSteps, FreezeStoresTheListOnceAndBindsItInTheJournalDigest) {
  ASSERT_FALSE(journal::FreezeNativeSteps(j_, ctx, b, three(), acl));
  journal::NativeApplication app = *journal::GetNativeApplication(j_, ctx, b);
  ASSERT_TRUE(app.JournalSHA256);
  EXPECT_EQ(app.SnapshotSHA256, app.JournalSHA256);
  EXPECT_EQ(app.PrivateACLSHA256, acl);

  // The steps come back with their owners sorted, all PLANNED.
  std::vector<NativeStepSpec> want = three();
  // Step 2 has a single owner, so only steps 1 and 3 need their owners put in order.
  want[0].Output.Owners = {TestID(201), TestID(202)};
  want[2].Output.Owners = {TestID(201), TestID(202)};
  auto page = journal::NativeSteps(j_, ctx, b, 0, 1000);
  ASSERT_TRUE(page) << page.error().Message();
  ASSERT_EQ(page->size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // The cast compares only the frozen part of the step, leaving State to the next check.
    EXPECT_EQ(static_cast<const NativeStepSpec&>((*page)[i]), want[i]);
    EXPECT_EQ((*page)[i].State, "PLANNED");
  }
  // The journal digest covers the normalized steps, so the text is built from the sorted owners
  // and not from what the caller passed. Permissions is null because this application has no
  // permission digest.
  const std::string document = *json::Marshal(want);
  EXPECT_EQ(*app.JournalSHA256,
            domain::Digest(digest(R"({"Steps":)" + document + R"(,"PrivateACL":")" + std::string(64, '7') +
                                  R"(","Permissions":null})")));

  ASSERT_FALSE(journal::FreezeNativeSteps(j_, ctx, b, three(), acl));  // a replay writes nothing
  // The replay passed the owners unsorted again, so lists are compared after sorting. The
  // unchanged revision shows that the application row was not rewritten.
  EXPECT_EQ(journal::GetNativeApplication(j_, ctx, b)->Revision, app.Revision);
  EXPECT_TRUE(IsConflict(journal::FreezeNativeSteps(j_, ctx, b, {fresh(1, "Mods/a.pak")}, acl)));
  EXPECT_TRUE(IsConflict(journal::FreezeNativeSteps(j_, ctx, b, three(), TestDigest('8'))));

  // Paging and the path lookup.
  page = journal::NativeSteps(j_, ctx, b, 1, 1);
  // The lower bound is exclusive: after 1 with limit 1 gives ordinal 2 alone.
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].Ordinal, 2);
  // Asking past the last step gives an empty page, not an error, so a caller can page until
  // nothing comes back.
  EXPECT_TRUE(journal::NativeSteps(j_, ctx, b, 3, 10)->empty());
  auto step = journal::NativeStepForPath(j_, ctx, b, {"INSTALL", "Mods/c.pak"});
  ASSERT_TRUE(step) << step.error().Message();
  EXPECT_EQ(step->Ordinal, 3);
  EXPECT_TRUE(step->State.empty());
  EXPECT_TRUE(Is(journal::NativeStepForPath(j_, ctx, b, {"INSTALL", "Mods/z.pak"}).error(), sqlite::ErrNoRows));
  // The relative path belongs to step 3, so the root alone makes this invalid.
  EXPECT_TRUE(IsInvalid(journal::NativeStepForPath(j_, ctx, b, {"CONFIG", "Mods/c.pak"}).error()));
  for (auto [after, limit] : std::vector<std::pair<std::int64_t, std::int64_t>>{{0, 0}, {0, 1001}, {100001, 1}, {-1, 1}}) {
    EXPECT_TRUE(IsInvalid(journal::NativeSteps(j_, ctx, b, after, limit).error())) << after << " " << limit;
  }

  // A body changed underneath is a conflict.
  ASSERT_FALSE(RawExec(j_, "UPDATE native_steps SET body = CAST(replace(CAST(body AS TEXT), 'vol-1', 'vol-2') AS BLOB) WHERE ordinal = 3"));
  // The altered body is still readable and keeps to the entry rules, so parsing alone would accept
  // it. One such row fails the whole page.
  EXPECT_TRUE(IsConflict(journal::NativeSteps(j_, ctx, b, 0, 10).error()));
}

TEST_F(NativeSteps, FreezeRefusesBadListsAndLateCalls) {
  // Starts each case from a fresh valid list, as the edits would otherwise pile up.
  auto one = [&](auto edit) {
    std::vector<NativeStepSpec> s = three();
    edit(s);
    return s;
  };
  // Paths are compared without regard to case, so mods/A.pak collides with step 1. In a step list
  // this is invalid input, whereas in an inventory the same clash is a file conflict.
  const std::vector<std::pair<const char*, std::vector<NativeStepSpec>>> invalid = {
      {"gap in ordinals", one([&](auto& s) { s.erase(s.begin() + 1); })},
      {"existing without backup", one([](auto& s) { s[0].Backup.reset(); })},
      {"existing without security", one([](auto& s) { s[0].Security.reset(); })},
      {"backup of another application", one([](auto& s) { s[0].Backup = "native/" + TestID(301).String() + "/1"; })},
      {"protected SACL not included", one([](auto& s) { s[0].Security->SACLProtected = true; })},
      {"empty SDDL", one([](auto& s) { s[0].Security->SDDL = ""; })},
      {"backup for a new target", one([&](auto& s) { s[1].Backup = "native/" + b.ApplicationID.String() + "/2"; })},
      {"security for a new target", one([](auto& s) { s[1].Security = NativeSecurity{"D:", false, false, false}; })},
      {"one backup twice", one([](auto& s) { s[2].Backup = s[0].Backup; })},
      {"two steps on one path", one([](auto& s) { s[2].Output.Target.Relative = "mods/A.pak"; })},
      {"bad after digest", one([](auto& s) { s[1].AfterSHA256 = domain::Digest("00"); })},
      {"owner outside the application", one([](auto& s) { s[1].Output.Owners = {TestID(777)}; })},
  };
  for (const auto& [name, steps] : invalid) {
    EXPECT_TRUE(IsInvalid(journal::FreezeNativeSteps(j_, ctx, b, steps, acl))) << name;
  }
  // A refused freeze must leave neither a journal digest nor rows behind, or a later correct list
  // would meet a conflict.
  EXPECT_FALSE(journal::GetNativeApplication(j_, ctx, b)->JournalSHA256);
  EXPECT_TRUE(journal::NativeSteps(j_, ctx, b, 0, 10)->empty());

  // The application ID still matches; one differing field of the binding is enough for a conflict.
  modwire::NativeApplicationBinding other = b;
  other.CredentialEpoch = *domain::NewDecimal(2);
  EXPECT_TRUE(IsConflict(journal::FreezeNativeSteps(j_, ctx, other, three(), acl)));

  editApplication([](journal::NativeApplication& a) { a.EventSeq = 2; });
  EXPECT_TRUE(IsConflict(journal::FreezeNativeSteps(j_, ctx, b, three(), acl)));
  // EventSeq goes back to 1 so that the bound process is the only reason left to refuse.
  editApplication([](journal::NativeApplication& a) {
    a.EventSeq = 1;
    a.Status.RunGeneration = *domain::NewDecimal(1);
  });
  EXPECT_TRUE(IsConflict(journal::FreezeNativeSteps(j_, ctx, b, three(), acl)));
}

TEST_F(NativeSteps, AnEmptyListIsFrozenWithoutRows) {
  // The permission digest has to be in place before the freeze, since the journal digest takes it
  // in.
  editApplication([](journal::NativeApplication& a) { a.PermissionSHA256 = TestDigest('9'); });
  ASSERT_FALSE(journal::FreezeNativeSteps(j_, ctx, b, {}, acl));
  EXPECT_EQ(*journal::GetNativeApplication(j_, ctx, b)->JournalSHA256,
            domain::Digest(digest(R"({"Steps":[],"PrivateACL":")" + std::string(64, '7') + R"(","Permissions":")" +
                                  std::string(64, '9') + R"("})")));
  // No rows exist although the list is frozen, so it is JournalSHA256 and not the row count that
  // tells whether a freeze took place.
  EXPECT_TRUE(journal::NativeSteps(j_, ctx, b, 0, 10)->empty());
}

TEST_F(NativeSteps, StepsMoveInOrdinalOrder) {
  EXPECT_TRUE(IsConflict(journal::BeginNativeStep(j_, ctx, b, 1).error()));  // nothing frozen yet
  ASSERT_FALSE(journal::FreezeNativeSteps(j_, ctx, b, three(), acl));

  struct Case {
    std::vector<std::string> before;
    int ordinal;
    std::string next;
    const char* outcome;  // "moved", "repeat" or "conflict"
  };
  // INTENT needs the step before it at INTENT or APPLIED, and APPLIED needs it at APPLIED.
  // RESTORED needs the later steps to be PLANNED or RESTORED, so with APPLIED, APPLIED, PLANNED
  // step 1 must wait for step 2. A restored step moves nowhere else, and a planned one cannot be
  // restored.
  const std::vector<Case> cases = {
      {{"PLANNED", "PLANNED", "PLANNED"}, 1, "INTENT", "moved"},
      {{"INTENT", "PLANNED", "PLANNED"}, 1, "INTENT", "repeat"},
      {{"PLANNED", "PLANNED", "PLANNED"}, 2, "INTENT", "conflict"},
      {{"INTENT", "PLANNED", "PLANNED"}, 2, "INTENT", "moved"},
      {{"APPLIED", "PLANNED", "PLANNED"}, 2, "INTENT", "moved"},
      {{"RESTORED", "PLANNED", "PLANNED"}, 2, "INTENT", "conflict"},
      {{"PLANNED", "PLANNED", "PLANNED"}, 1, "APPLIED", "conflict"},
      {{"INTENT", "INTENT", "PLANNED"}, 1, "APPLIED", "moved"},
      {{"INTENT", "INTENT", "PLANNED"}, 2, "APPLIED", "conflict"},
      {{"APPLIED", "INTENT", "PLANNED"}, 2, "APPLIED", "moved"},
      {{"APPLIED", "APPLIED", "PLANNED"}, 2, "APPLIED", "repeat"},
      {{"RESTORED", "PLANNED", "PLANNED"}, 1, "APPLIED", "conflict"},
      {{"APPLIED", "APPLIED", "PLANNED"}, 1, "RESTORED", "conflict"},
      {{"APPLIED", "INTENT", "PLANNED"}, 2, "RESTORED", "moved"},
      {{"APPLIED", "RESTORED", "PLANNED"}, 1, "RESTORED", "moved"},
      {{"INTENT", "PLANNED", "PLANNED"}, 1, "RESTORED", "moved"},
      {{"PLANNED", "PLANNED", "PLANNED"}, 1, "RESTORED", "conflict"},
      {{"RESTORED", "PLANNED", "PLANNED"}, 1, "RESTORED", "repeat"},
      {{"RESTORED", "PLANNED", "PLANNED"}, 1, "INTENT", "conflict"},
  };
  for (const Case& c : cases) {
    setStates(c.before);
    Result<bool> r = journal::AdvanceNativeStep(j_, ctx, b, c.ordinal, c.next);
    const std::string what = c.before[0] + "," + c.before[1] + "," + c.before[2] + " " + std::to_string(c.ordinal) +
                             "->" + c.next;
    // A conflict must leave the states as they were, and a repeat sets the same value again.
    std::vector<std::string> after = c.before;
    if (std::string(c.outcome) == "conflict") {
      EXPECT_TRUE(!r && IsConflict(r.error())) << what;
    } else {
      ASSERT_TRUE(r) << what << ": " << r.error().Message();
      EXPECT_EQ(*r, std::string(c.outcome) == "moved") << what;
      after[c.ordinal - 1] = c.next;
    }
    // Compares all three states, so a move that touched a neighbour would fail too.
    EXPECT_EQ(states(), after) << what;
  }

  // The named moves.
  setStates({"PLANNED", "PLANNED", "PLANNED"});
  EXPECT_TRUE(*journal::BeginNativeStep(j_, ctx, b, 1));
  EXPECT_FALSE(*journal::BeginNativeStep(j_, ctx, b, 1));
  // This call returns an Error, so false means success here, while the false just above means that
  // nothing moved.
  EXPECT_FALSE(journal::MarkNativeStepApplied(j_, ctx, b, 1));
  EXPECT_TRUE(*journal::BeginNativeStep(j_, ctx, b, 2));
  // Ordinal 4 is in range but not in the list, which is a missing row; 0 and 100001 are out of
  // range and invalid.
  EXPECT_TRUE(Is(journal::BeginNativeStep(j_, ctx, b, 4).error(), sqlite::ErrNoRows));
  for (int bad : {0, 100001}) EXPECT_TRUE(IsInvalid(journal::BeginNativeStep(j_, ctx, b, bad).error()));
  EXPECT_TRUE(IsInvalid(journal::AdvanceNativeStep(j_, ctx, b, 1, "PLANNED").error()));

  // Once a process is bound no step starts; in recovery only restores run.
  editApplication([](journal::NativeApplication& a) { a.Status.RunGeneration = *domain::NewDecimal(1); });
  // Step 2 is at INTENT, so the order would let step 3 begin. The bound process is what stops it,
  // while step 2, already begun, may still finish.
  EXPECT_TRUE(IsConflict(journal::BeginNativeStep(j_, ctx, b, 3).error()));
  EXPECT_FALSE(journal::MarkNativeStepApplied(j_, ctx, b, 2));
  editApplication([](journal::NativeApplication& a) { a.Status.State = "RECOVERY_REQUIRED"; });
  // Step 2 is already APPLIED, so the state of the application is checked before a repeat is
  // recognized.
  EXPECT_TRUE(IsConflict(journal::MarkNativeStepApplied(j_, ctx, b, 2)));
  EXPECT_TRUE(IsConflict(journal::AdvanceNativeStep(j_, ctx, b, 1, "INTENT").error()));  // even as a repeat
  // Step 2 goes first, as step 1 may not be restored while a later step is still applied.
  EXPECT_FALSE(journal::MarkNativeStepRestored(j_, ctx, b, 2));
  EXPECT_FALSE(journal::MarkNativeStepRestored(j_, ctx, b, 1));
  // Step 3 was never begun, so it has nothing to undo and stays PLANNED.
  EXPECT_EQ(states(), (std::vector<std::string>{"RESTORED", "RESTORED", "PLANNED"}));
  editApplication([](journal::NativeApplication& a) { a.Stopped = true; });
  // Step 1 is already RESTORED, yet once the application is stopped even this repeat is refused.
  EXPECT_TRUE(IsConflict(journal::MarkNativeStepRestored(j_, ctx, b, 1)));
}

TEST_F(NativeSteps, InventoriesAreReadBackByEventAndNewestFirst) {
  EXPECT_TRUE(IsInvalid(journal::GetNativeInventory(j_, ctx, b, 0).error()));
  EXPECT_TRUE(Is(journal::LatestNativeInventory(j_, ctx, b).error(), sqlite::ErrNoRows));
  // Inserts the row directly, with the body and the sum from one encoding so that they agree.
  auto store = [&](std::uint64_t seq, std::vector<NativeOutput> files) {
    const NativeEncoded e = *nativeEncode(NativeInventory{std::move(files)});
    ASSERT_FALSE(j_.DB().With([&](sqlite::Connection& c) {
      return c.Exec("INSERT INTO native_inventory VALUES (?, ?, ?, ?)", b.ApplicationID.String(),
                    static_cast<std::int64_t>(seq), encoding::AsBytes(e.body), e.sum);
    }));
  };
  store(1, {Code("Mods/a.pak")});
  // Leaves a gap at event 2, so the last check can show that a read wants the exact event and does
  // not fall back to a neighbour.
  store(3, {Code("Mods/b.pak")});
  auto first = journal::GetNativeInventory(j_, ctx, b, 1);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Files->at(0).Target.Relative, "Mods/a.pak");
  auto latest = journal::LatestNativeInventory(j_, ctx, b);
  ASSERT_TRUE(latest) << latest.error().Message();
  EXPECT_EQ(latest->at(0).Target.Relative, "Mods/b.pak");
  EXPECT_TRUE(Is(journal::GetNativeInventory(j_, ctx, b, 2).error(), sqlite::ErrNoRows));
}

// The child freezes the step lists of applications 1..n in turn, reporting
// each once it has returned.
constexpr int kCrashApplications = 40;
// More than the 1000 steps one page can return, which is why the check after the kill counts rows
// in SQL.
constexpr int kCrashSteps = 1500;

// Builds the same binding from n in the parent and in the child, which share no memory. With n
// from 1 to 40 the ranges 1001, 2001 and 3001 upward do not overlap, so no two applications share
// an instance.
modwire::NativeApplicationBinding CrashBinding(int n) {
  const domain::ID inst = TestID(1000 + n);
  return modwire::NativeApplicationBinding{TestID(2),     TestID(1),           inst, TestID(3000 + n), TestID(2000 + n),
                                        *domain::NewDecimal(0), TestDigest('b'), TestDigest('c'),
                                        *domain::NewDecimal(1), *domain::NewDecimal(1)};
}

// Steps for absent targets need no backup or security. Their owner is the default TestID(201),
// which the application must list among its targets.
std::vector<NativeStepSpec> CrashSteps() {
  std::vector<NativeStepSpec> steps;
  for (int n = 1; n <= kCrashSteps; ++n) {
    steps.push_back(NativeStepSpec{.Ordinal = n, .Output = Missing("Mods/f" + std::to_string(n) + ".pak")});
  }
  return steps;
}

TEST(NativeStepsCrashChild, FreezesUntilKilled) {
  auto setup = test::CrashChildEnvironment();
  if (!setup) GTEST_SKIP() << "runs only as the crash test's child";
  auto j = Journal::Open(Background(), *qb::fs::Dir::Open(setup->path));
  ASSERT_TRUE(j);
  const std::vector<NativeStepSpec> steps = CrashSteps();
  for (int n = 1; n <= kCrashApplications; ++n) {
    const Error err = journal::FreezeNativeSteps(*j, Background(), CrashBinding(n), steps, TestDigest('7'));
    ASSERT_FALSE(err) << err.Message();
    // Reports n only after the freeze has returned, so the parent may demand that every reported
    // list survives.
    if (!test::Report(setup->reports, n)) return;
  }
}

TEST(NativeStepsCrash, AKilledFreezeLeavesAllStepsOrNone) {
  for (int round = 0; round < 4; ++round) {
    test::TempDir dir;
    {
      // This journal lives in its own block and is closed before the child opens the same
      // directory.
      auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
      ASSERT_TRUE(j);
      // Applications as the begin leaves them after their first event, each
      // owning the packages its steps name.
      Error setup = j->DB().Transact(Background(), [&](sqlite::Tx& tx) -> Error {
        for (int n = 1; n <= kCrashApplications; ++n) {
          journal::NativeApplication app;
          app.Begin.Binding = CrashBinding(n);
          app.Begin.ExpectedRevision = 1;
          // Without package 201 here the freeze would refuse the steps, since their owner would
          // lie outside the application.
          app.Target = {testutil::TestMember(201, 1)};
          const Time at = FromUnixMilli(1765000000123);
          app.Baseline.Seed = NativeSeed{app.Begin.Binding.InstanceID, TestID(1), TestID(2), "NEW", at,
                                         TestDigest('b'), TestDigest('c')};
          app.Baseline.SetSHA256 = TestDigest('b');
          app.Baseline.PolicySHA256 = TestDigest('c');
          app.Baseline.State = "PENDING";
          app.Status.State = "APPLYING";
          app.CreatedAt = at;
          app.UpdatedAt = at;
          app.EventSeq = 1;
          const std::string inst = app.Begin.Binding.InstanceID.String();
          // The stored bytes are the text {} and the digest is taken over that same text, so the
          // two agree.
          QB_CHECK(tx.Exec("INSERT INTO native_heads VALUES (?, 1, X'7B7D', ?)", inst, digest("{}")));
          // Passes true because the row is new; editApplication passes false for one that exists.
          QB_CHECK(writeNativeApplication(tx, app, true));
        }
        return {};
      });
      ASSERT_FALSE(setup) << setup.Message();
      ASSERT_FALSE(j->Close());
    }
    const std::int64_t last = testutil::KillChildMidway("NativeStepsCrashChild.FreezesUntilKilled", dir.path().string(),
                                                       1 + round * 5, round * 2000);
    // At least one freeze must have been reported, or the check on reported lists would have
    // nothing to prove.
    ASSERT_GT(last, 0);

    auto j = Journal::Open(Background(), *qb::fs::Dir::Open(dir.path().string()));
    ASSERT_TRUE(j) << j.error().Message();
    for (int n = 1; n <= kCrashApplications; ++n) {
      const modwire::NativeApplicationBinding b = CrashBinding(n);
      auto app = journal::GetNativeApplication(*j, Background(), b);
      ASSERT_TRUE(app) << app.error().Message();
      const std::int64_t rows = *j->DB().With([&](sqlite::Connection& c) {
        return c.QueryOne<std::int64_t>("SELECT count(*) FROM native_steps WHERE application_id = ?",
                                        b.ApplicationID.String());
      });
      // The steps and the digest must appear together: 1500 rows with a digest, or none without. A
      // partial count would mean the freeze is not one transaction.
      EXPECT_EQ(rows, app->JournalSHA256 ? kCrashSteps : 0) << n;
      if (n <= last) EXPECT_TRUE(app->JournalSHA256) << n;
      // Application last + 1 is held to neither check, because the kill may fall after its commit
      // and before its report. With last at 6, lists 1 to 6 must be frozen, 7 may be either, and 8
      // to 40 must not be.
      if (n > last + 1) EXPECT_FALSE(app->JournalSHA256) << n;
    }
  }
}

}  // namespace
}  // namespace qb::modmanager::journal
