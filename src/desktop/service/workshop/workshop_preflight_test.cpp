/*
 * Checks the building blocks of the preflight one group at a time: bounded file reads and the
 * activation snapshot, digests of JSON text, the digest cache, and the choice between delegating a
 * block to the server and naming it locally. The file tests go through an in-memory port with
 * public fields, so a test changes a field and the next opened stream takes it up. Those steps
 * share one port and their order counts: a failure left set would show in later reads.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "desktop/service/workshop/workshop_preflight.h"
#include "desktop/service/workshop/workshop_preflight_files.h"
#include "modmanager/domain/errors.h"

namespace qb::desktop::service {
namespace {

namespace domain = mm::domain;
namespace ports = mm::ports;

const std::string kEmptySHA = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
const std::string kAbcSHA = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";

// Serves files from memory in chunks, with failures planted on purpose:
// the preflight's reads must not rely on the port's own size limit.
class memoryInspection final : public ports::InspectionFiles {
 public:
  std::map<std::string, std::string> files;
  Error readFailure;   // after the first chunk
  Error closeFailure;

  Result<std::vector<ports::ManagedPath>> Inventory(const Context&, const ports::ManagedPath&,
                                                    std::size_t) override {
    return Fail(Error::New("not used"));
  }
  Result<domain::Digest> Digest(const Context&, const ports::ManagedPath&, const ports::Decimal&) override {
    return Fail(Error::New("not used"));
  }
  Result<std::vector<ports::InspectedFile>> NativeOutputs(const Context&, const std::vector<ports::ManagedPath>&,
                                                          const std::vector<ports::ManagedPath>&,
                                                          const std::vector<ports::ManagedPath>&) override {
    return Fail(Error::New("not used"));
  }
  Result<std::unique_ptr<ports::ReadCloser>> Read(const Context&, const ports::ManagedPath& target,
                                                  const ports::Decimal&) override {
    // The key is the root's text, a slash and the relative path, so kPak is found under
    // "INSTALL/game/a.pak". The lookup fails before a stream exists, which is why a planted read
    // or close failure cannot reach a missing file.
    auto it = files.find(target.Root.String() + "/" + target.Relative.String());
    if (it == files.end()) return Fail(domain::CodeNotFound.AsError());
    return std::unique_ptr<ports::ReadCloser>(std::make_unique<stream>(it->second, readFailure, closeFailure));
  }

 private:
  class stream final : public ports::ReadCloser {
   public:
    stream(std::string data, Error readFailure, Error closeFailure)
        : data_(std::move(data)), readFailure_(std::move(readFailure)), closeFailure_(std::move(closeFailure)) {}
    Result<std::size_t> Read(std::span<std::byte> buf) override {
      // The position is still 0 on the first call, so one chunk gets through and the failure
      // strikes a read that is already under way. An empty file never reaches it and ends
      // normally.
      if (pos_ > 0 && readFailure_) return Fail(readFailure_);
      if (pos_ == data_.size()) return Fail(ports::ErrEndOfStream);
      // At most 1000 bytes go out per call, so the reader has to loop: with a buffer of 1000 bytes
      // or more, 1048576 bytes take 1048 full chunks and one of 576.
      std::size_t n = std::min<std::size_t>({buf.size(), data_.size() - pos_, 1000});
      std::memcpy(buf.data(), data_.data() + pos_, n);
      pos_ += n;
      return n;
    }
    Error Close() override { return closeFailure_; }

   private:
    std::string data_;
    std::size_t pos_ = 0;
    Error readFailure_;
    Error closeFailure_;
  };
};

const ports::ManagedPath kPak{.Root = ports::RootInstall, .Relative = domain::RelativePath("game/a.pak")};

TEST(WorkshopPreflightFiles, AReadIsBoundedByItsLimitAndFailuresAreFileConflicts) {
  const Context ctx = Background();
  memoryInspection port;
  port.files["INSTALL/game/a.pak"] = std::string(1048576, 'x');
  // The limit equals the file's size, which must still pass: the bound is inclusive.
  auto whole = readWorkshopInstanceFile(ctx, port, kPak, 1048576, true);
  ASSERT_TRUE(whole) << whole.error().Message();
  EXPECT_EQ(whole->bytes.size(), 1048576u);
  EXPECT_EQ(whole->size, 1048576);
  EXPECT_EQ(whole->digest, workshopDigest(std::string(1048576, 'x')));

  // Not kept: the same digest and size, no bytes.
  auto hashed = readWorkshopInstanceFile(ctx, port, kPak, 1048576, false);
  ASSERT_TRUE(hashed);
  EXPECT_TRUE(hashed->bytes.empty());
  EXPECT_EQ(hashed->digest, whole->digest);
  EXPECT_EQ(hashed->size, 1048576);

  // One byte more, 1048577 in all, against the same limit. The result has to be an error and not
  // the first 1048576 bytes.
  port.files["INSTALL/game/a.pak"] += "y";
  auto over = readWorkshopInstanceFile(ctx, port, kPak, 1048576, true);
  ASSERT_FALSE(over);
  EXPECT_TRUE(domain::HasCode(over.error(), domain::CodeFileConflict));

  const Error broken = Error::New("device gone");
  port.readFailure = broken;
  // The limit is now 2097152, well above the 1048577 bytes stored, so the conflict can only come
  // from the planted failure.
  auto readFailed = readWorkshopInstanceFile(ctx, port, kPak, 1 << 21, false);
  ASSERT_FALSE(readFailed);
  EXPECT_TRUE(domain::HasCode(readFailed.error(), domain::CodeFileConflict));
  EXPECT_TRUE(Is(readFailed.error(), broken));

  // With the read failure cleared, every byte arrives and only Close fails. That alone has to
  // spoil the result.
  port.readFailure = {};
  port.closeFailure = broken;
  auto closeFailed = readWorkshopInstanceFile(ctx, port, kPak, 1 << 21, false);
  ASSERT_FALSE(closeFailed);
  EXPECT_TRUE(domain::HasCode(closeFailed.error(), domain::CodeFileConflict));
  EXPECT_TRUE(Is(closeFailed.error(), broken));

  // The port's own refusal comes back as it was.
  const ports::ManagedPath absent{.Root = ports::RootInstall, .Relative = domain::RelativePath("b")};
  auto missing = readWorkshopInstanceFile(ctx, port, absent, 10, true);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(domain::HasCode(missing.error(), domain::CodeNotFound));
  EXPECT_FALSE(domain::HasCode(missing.error(), domain::CodeFileConflict));

  // A read cut short by the caller's end is no digest.
  port.closeFailure = {};
  // The context ends before the call and no failure is planted any more, so cancellation is the
  // only thing left that can refuse this read.
  auto [cancelled, cancel] = WithCancel(ctx);
  cancel();
  EXPECT_FALSE(readWorkshopInstanceFile(cancelled, port, kPak, 1 << 21, false));
}

TEST(WorkshopPreflightFiles, TheActivationSnapshotTellsAnAbsentFileFromAnEmptyOne) {
  const Context ctx = Background();
  memoryInspection port;
  // No file is stored yet. The port's not-found error has to turn into a snapshot with exists
  // false and no hash, unlike in readWorkshopInstanceFile, which passes that error on.
  auto absent = readWorkshopActivation(ctx, port);
  ASSERT_TRUE(absent) << absent.error().Message();
  EXPECT_FALSE(absent->exists);
  EXPECT_FALSE(absent->hash);

  port.files["INSTALL/game/Mods/PalModSettings.ini"] = "";
  auto empty = readWorkshopActivation(ctx, port);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->exists);
  ASSERT_TRUE(empty->hash);
  EXPECT_EQ(empty->hash->String(), kEmptySHA);
  EXPECT_FALSE(empty->unchanged(*absent));

  port.files["INSTALL/game/Mods/PalModSettings.ini"] = "abc";
  auto text = readWorkshopActivation(ctx, port);
  ASSERT_TRUE(text);
  EXPECT_EQ(text->raw, "abc");
  EXPECT_EQ(text->hash->String(), kAbcSHA);
  // The snapshots differ in raw and in exists and agree in the hash alone, which shows that
  // unchanged goes by the hash.
  workshopActivationSnapshot sameHash{.raw = "other", .hash = domain::Digest(kAbcSHA), .exists = false};
  EXPECT_TRUE(text->unchanged(sameHash));

  port.files["INSTALL/game/Mods/PalModSettings.ini"] = std::string(1048577, ';');
  auto large = readWorkshopActivation(ctx, port);
  ASSERT_FALSE(large);
  EXPECT_TRUE(domain::HasCode(large.error(), domain::CodeFileConflict));
}

TEST(WorkshopPreflightFiles, SnapshotDigestsAreOfTheCompactGoStyleJSONText) {
  EXPECT_EQ(workshopDigest("abc").String(), kAbcSHA);
  // ["a<b",null] with "<" escaped, no white space.
  auto digest = workshopSnapshotListDigest(std::string("a<b"), std::optional<std::string>{}, *domain::NewDecimal(7));
  ASSERT_TRUE(digest) << digest.error().Message();
  // The arguments become one JSON array: the empty optional turns into null and the decimal 7 into
  // the string "7", not a number.
  EXPECT_EQ(*digest, workshopDigest(R"(["a\u003cb",null,"7"])"));
  EXPECT_EQ(*workshopSnapshotDigest(std::vector<std::string>{"&"}), workshopDigest(R"(["\u0026"])"));
  // A default-constructed Decimal has no JSON form here, so both functions hand back an error and
  // no digest is made from a part of the list.
  EXPECT_FALSE(workshopSnapshotListDigest(std::string("x"), domain::Decimal{}));
  EXPECT_FALSE(workshopSnapshotDigest(domain::Decimal{}));
}

TEST(WorkshopPreflightFiles, TheDigestCacheKeepsOnlyValidDigestsAndDropsEverythingWhenFull) {
  auto cache = std::make_shared<workshopPreflightDigestCache>();
  const mm::executor::managedFileKey exe{.device = 1, .inode = 2, .size = 3, .modifiedNs = 4, .aclDigest = kAbcSHA};
  auto lookup = workshopPreflightDigestCache::lookupFor(cache);
  auto remember = workshopPreflightDigestCache::rememberFor(cache);
  std::string upper = kAbcSHA;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // An uppercase digest and one of 63 characters are dropped without an error; the lookup that
  // follows shows that neither was kept.
  remember(exe, upper);
  remember(exe, kAbcSHA.substr(1));
  EXPECT_FALSE(lookup(exe));
  remember(exe, kAbcSHA);
  EXPECT_EQ(lookup(exe), kAbcSHA);
  auto rewritten = exe;
  // This key and the moved one below each differ from exe in one timestamp only. Either must miss,
  // otherwise a rewritten file would be given the digest of its old content.
  rewritten.changedNs = 9;
  EXPECT_FALSE(lookup(rewritten));
  auto moved = exe;
  moved.modifiedNs = 5;
  EXPECT_FALSE(lookup(moved));

  // Counting starts at 1 because exe already holds one entry, so kMaxEntries - 1 more fill the
  // cache exactly. The inodes start at 101 and cannot collide with exe's 2.
  for (std::uint64_t i = 1; i < workshopPreflightDigestCache::kMaxEntries; ++i) {
    auto key = exe;
    key.inode = 100 + i;
    remember(key, kEmptySHA);
  }
  EXPECT_EQ(cache->size(), workshopPreflightDigestCache::kMaxEntries);
  // A new key that meets a full cache empties it before being stored, which leaves this entry
  // alone: exe, remembered long before, is gone too.
  remember(moved, kEmptySHA);
  EXPECT_EQ(cache->size(), 1u);
  EXPECT_FALSE(lookup(exe));
  EXPECT_EQ(lookup(moved), kEmptySHA);

  // No cache: nothing found, nothing kept, nothing fails.
  auto none = workshopPreflightDigestCache::lookupFor(nullptr);
  workshopPreflightDigestCache::rememberFor(nullptr)(exe, kAbcSHA);
  EXPECT_FALSE(none(exe));
}

mm::planner::WorkshopNativeIssue issue(std::string code) { return {.Code = std::move(code)}; }

TEST(WorkshopPreflightBlock, TheResultAloneDecidesDelegationOrTheLocalCode) {
  // The cases pin the order of precedence. In a blocked result, an oversized Info.json or a wrong
  // file count wins over delegation. An own local issue beats an own server code, an own server
  // code beats native local issues, and a native server code beats a native local one listed
  // before it. With nothing but native local issues, the first one names the block.
  const struct {
    const char* name;
    bool blocked;
    std::vector<std::string> own;
    std::vector<std::string> native;
    std::size_t infoBytes;
    std::size_t files;  // the seal holds 3
    workshopPreflightBlock want;
  } cases[] = {
      {"not blocked", false, {}, {"WORKSHOP_DEPENDENCY_MISSING"}, 10, 3, {}},
      {"blocked without issues", true, {}, {}, 10, 3, {.localBlockCode = "LOCAL_RUNTIME_CONFLICT"}},
      {"own local issue wins over an earlier server code", true,
       {"WORKSHOP_CLIENT_ONLY", "WORKSHOP_OUTPUT_CONFLICT"}, {}, 10, 3,
       {.localBlockCode = "LOCAL_OUTPUT_CONFLICT"}},
      {"server code with native local issues delegates", true, {"WORKSHOP_RULE_UNKNOWN"},
       {"WORKSHOP_DEPENDENCY_MISSING", "WORKSHOP_CLIENT_ONLY"}, 10, 3,
       {.delegateToServer = true, .delegatedCode = "WORKSHOP_RULE_UNKNOWN"}},
      {"native server code delegates", true, {}, {"WORKSHOP_ARGUMENT_CONFLICT", "WORKSHOP_RULE_UNSUPPORTED"}, 10,
       3, {.delegateToServer = true, .delegatedCode = "WORKSHOP_RULE_UNSUPPORTED"}},
      {"first native local code", true, {}, {"WORKSHOP_DEPENDENCY_MISSING", "WORKSHOP_ARGUMENT_CONFLICT"}, 10, 3,
       {.localBlockCode = "LOCAL_DEPENDENCY_CONFLICT"}},
      {"info over the budget", true, {"WORKSHOP_CLIENT_ONLY"}, {}, 1048577, 3,
       {.localBlockCode = "PAYLOAD_BUDGET_EXCEEDED"}},
      {"info at the budget", true, {"WORKSHOP_CLIENT_ONLY"}, {}, 1048576, 3,
       {.delegateToServer = true, .delegatedCode = "WORKSHOP_CLIENT_ONLY"}},
      {"a file fewer than sealed", true, {"WORKSHOP_CLIENT_ONLY"}, {}, 10, 2,
       {.localBlockCode = "LOCAL_FILE_CONFLICT"}},
      {"codes compare exactly", true, {"workshop_client_only"}, {}, 10, 3,
       {.localBlockCode = "LOCAL_RUNTIME_CONFLICT"}},
      {"info invalid", true, {"WORKSHOP_INFO_INVALID"}, {}, 10, 3, {.localBlockCode = "LOCAL_INFO_INVALID"}},
  };
  for (const auto& c : cases) {
    WorkshopPreflightResult result;
    result.Blocked = c.blocked;
    for (const auto& code : c.own) result.Issues.push_back(issue(code));
    for (const auto& code : c.native) result.Native.Issues.push_back(issue(code));
    // Only lengths matter to the classification: Info is filled with a repeated byte that is not
    // valid JSON, and the files are default entries that merely bring up the count.
    result.SourceContent.Info.assign(c.infoBytes, '{');
    result.SourceContent.Files.resize(c.files);
    EXPECT_EQ(classifyWorkshopPreflightBlock(result, 3), c.want) << c.name;
  }
}

TEST(WorkshopPreflightBlock, EveryIssueCodeHasItsLocalBlockCode) {
  // Several issue codes share one local code, so each has its own row. A code the function does
  // not know falls back to LOCAL_RUNTIME_CONFLICT, as the WORKSHOP_SOMETHING_NEW row shows.
  const std::pair<const char*, const char*> table[] = {
      {"WORKSHOP_INFO_INVALID", "LOCAL_INFO_INVALID"},
      {"WORKSHOP_OUTPUT_CONFLICT", "LOCAL_OUTPUT_CONFLICT"},
      {"WORKSHOP_RULE_TARGET_KIND", "LOCAL_OUTPUT_CONFLICT"},
      {"WORKSHOP_PROGRAM_UNTRUSTED", "LOCAL_OUTPUT_CONFLICT"},
      {"WORKSHOP_RULE_TARGET_MISSING", "LOCAL_OUTPUT_CONFLICT"},
      {"WORKSHOP_DEPENDENCY_MISSING", "LOCAL_DEPENDENCY_CONFLICT"},
      {"WORKSHOP_DEPENDENCY_AMBIGUOUS", "LOCAL_DEPENDENCY_CONFLICT"},
      {"WORKSHOP_DEPENDENCY_UNVERIFIED", "LOCAL_DEPENDENCY_CONFLICT"},
      {"WORKSHOP_PACKAGE_NAME_CONFLICT", "LOCAL_DEPENDENCY_CONFLICT"},
      {"WORKSHOP_DEPENDENCY_INFO_MISMATCH", "LOCAL_DEPENDENCY_CONFLICT"},
      {"WORKSHOP_DEPENDENCY_VERSION_CONFLICT", "LOCAL_DEPENDENCY_CONFLICT"},
      {"WORKSHOP_DEPENDENCY_BASELINE_CONFLICT", "LOCAL_DEPENDENCY_CONFLICT"},
      {"WORKSHOP_RUNTIME_MISMATCH", "LOCAL_RUNTIME_CONFLICT"},
      {"WORKSHOP_ARGUMENT_CONFLICT", "LOCAL_RUNTIME_CONFLICT"},
      {"WORKSHOP_DIRECTORY_CONFLICT", "LOCAL_RUNTIME_CONFLICT"},
      {"WORKSHOP_SOURCE_DIRECTORY_CONFLICT", "LOCAL_RUNTIME_CONFLICT"},
      {"", "LOCAL_RUNTIME_CONFLICT"},
      {"WORKSHOP_SOMETHING_NEW", "LOCAL_RUNTIME_CONFLICT"},
  };
  for (const auto& [code, local] : table) EXPECT_EQ(localWorkshopBlockCodeForIssue(code), local) << code;
  for (const char* code : {"WORKSHOP_CLIENT_ONLY", "WORKSHOP_RULE_UNSUPPORTED", "WORKSHOP_RULE_UNKNOWN"}) {
    EXPECT_TRUE(isServerPostValidationIssueCode(code)) << code;
  }
  EXPECT_FALSE(isServerPostValidationIssueCode("WORKSHOP_CLIENT_ONLY "));
}

}  // namespace
}  // namespace qb::desktop::service
