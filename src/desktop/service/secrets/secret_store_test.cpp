/*
 * Tests the file store on real temporary folders, mostly with the machine's sealing key and once
 * with a scripted protector. Besides calling the store, the tests look behind it, at the folder's
 * entries, the file modes and the raw bytes, and compare error texts exactly or by their start. An
 * Error is true when it holds a failure while a Result is true on success, so ASSERT_FALSE around
 * Save or Delete means that the call succeeded.
 */
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/fs/fs.h"
#include "desktop/service/secrets/secret_store.h"
#include "platform/data_protection.h"
#include "support/file_mode.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;

// Has the 32 lower-case hexadecimal characters that the store demands.
constexpr const char* kID = "0123456789abcdef0123456789abcdef";
constexpr const char* kAuth = "device-auth-ed25519";

using test::EntriesOf;
using test::ModeOf;

encoding::ByteView bytes(std::string_view s) { return encoding::AsBytes(s); }

class SecretStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so the tests use store without
    // checking it.
    auto s = NewMachineSealedSecretStore(secrets().string());
    ASSERT_TRUE(s) << s.error().Message();
    store = *s;
  }
  // One level below the temporary folder, so that the sibling "protection" folder falls inside it
  // too.
  stdfs::path secrets() const { return dir.path() / "secrets"; }

  test::TempDir dir;
  std::shared_ptr<FileSecretStore> store;
};

TEST_F(SecretStoreTest, SavesProtectedAndLoadsBack) {
  ASSERT_FALSE(store->Save(Context(), kID, kAuth, bytes("private key bytes")));
  auto loaded = store->Load(Context(), kID, kAuth);
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ(loaded->text(), "private key bytes");

  // The exact list also shows that the temporary file was renamed and not left beside the secret.
  EXPECT_EQ(EntriesOf(secrets()), std::vector<std::string>{std::string(kID) + ".bin"});
  EXPECT_EQ(ModeOf(secrets()), 0700u);
  EXPECT_EQ(ModeOf(secrets() / (std::string(kID) + ".bin")), 0600u);
  EXPECT_EQ(ModeOf(dir.path() / "protection"), 0700u);
  EXPECT_EQ(ModeOf(dir.path() / "protection" / "machine.key"), 0600u);
  auto stored = fs::ReadFile((secrets() / (std::string(kID) + ".bin")).string(), 4096);
  ASSERT_TRUE(stored);
  // The round trip above would pass for a store that wrote plain text as well; this check rules
  // that out.
  EXPECT_EQ(stored->find("private key bytes"), std::string::npos);
  EXPECT_EQ(*store->path(kID), (secrets() / (std::string(kID) + ".bin")).string());

  // A later start reads the same secrets and repairs a loosened folder.
  ::chmod(secrets().c_str(), 0777);
  // Opened with a trailing slash, which has to be trimmed: otherwise the key would be sought
  // inside the secrets folder, and a different key could not unseal the secret read below.
  auto again = NewMachineSealedSecretStore(secrets().string() + "/");
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(ModeOf(secrets()), 0700u);
  auto reread = (*again)->Load(Context(), kID, kAuth);
  ASSERT_TRUE(reread) << reread.error().Message();
  EXPECT_EQ(reread->text(), "private key bytes");
}

// Runs each identifier through all four entry points. The bad ones with a slash, dots, a "g" or a
// newline are 32 characters long, so the length check cannot catch them and the character check
// must.
TEST_F(SecretStoreTest, IdentifierGrammar) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {kID, true},
      {std::string(32, 'f'), true},
      {"0123456789ABCDEF0123456789abcdef", false},
      {std::string(31, 'a'), false},
      {std::string(33, 'a'), false},
      {"0123456789abcdef0123456789abcde/", false},
      {"../3456789abcdef0123456789abcdef", false},
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef0123456789abcde\n", false},
      {"", false},
  };
  // Gives the first case a secret to replace and then delete.
  ASSERT_FALSE(store->Save(Context(), kID, kAuth, bytes("x")));
  for (const Case& c : cases) {
    Error save = store->Save(Context(), c.id, kAuth, bytes("y"));
    // The purpose differs from the one saved, so for a valid identifier this load cannot unseal.
    // Its result is therefore examined for the invalid ones only.
    auto load = store->Load(Context(), c.id, "other-purpose");
    Error del = store->Delete(Context(), c.id);
    auto path = store->path(c.id);
    if (c.valid) {
      EXPECT_FALSE(save) << c.id;
      EXPECT_TRUE(path) << c.id;
      EXPECT_FALSE(del) << c.id;
    } else {
      EXPECT_EQ(save.Message(), "device secret metadata is invalid") << c.id;
      ASSERT_FALSE(load) << c.id;
      EXPECT_EQ(load.error().Message(), "device secret metadata is invalid") << c.id;
      EXPECT_EQ(del.Message(), "device secret identifier is invalid") << c.id;
      ASSERT_FALSE(path) << c.id;
      EXPECT_EQ(path.error().Message(), "device secret identifier is invalid") << c.id;
    }
  }
  // Valid identifiers were deleted again in the loop and invalid ones must not have created a
  // file.
  EXPECT_TRUE(EntriesOf(secrets()).empty());
  EXPECT_TRUE(stdfs::exists(dir.path() / "protection" / "machine.key"));
}

TEST_F(SecretStoreTest, WrongPurposeAndTamperedFilesAreErrors) {
  ASSERT_FALSE(store->Save(Context(), kID, kAuth, bytes("private key bytes")));
  auto wrong = store->Load(Context(), kID, "tunnel-x25519");
  ASSERT_FALSE(wrong);
  // With position 0, rfind can match only at the very start, which makes this a test for a prefix.
  // The rest of the message is left open.
  EXPECT_EQ(wrong.error().Message().rfind("unprotect device secret: ", 0), 0u) << wrong.error().Message();
  EXPECT_TRUE(Is(wrong.error(), platform::ErrUnprotectFailed));

  const std::string file = (secrets() / (std::string(kID) + ".bin")).string();
  std::string blob = *fs::ReadFile(file, 4096);
  // Damages one byte near the start and then the last one. The XOR flips a single bit, so the
  // length stays the same, and each round starts again from the intact blob.
  for (std::size_t at : {std::size_t{5}, blob.size() - 1}) {
    std::string tampered = blob;
    tampered[at] ^= 0x40;
    ASSERT_FALSE(fs::WriteFileAtomic(file, tampered));
    auto r = store->Load(Context(), kID, kAuth);
    ASSERT_FALSE(r) << at;
    EXPECT_TRUE(Is(r.error(), platform::ErrUnprotectFailed)) << r.error().Message();
  }
  // Ten bytes are too short for the sealed form, which is reported as a format error and not as a
  // failed unprotect.
  ASSERT_FALSE(fs::WriteFileAtomic(file, blob.substr(0, 10)));
  auto truncated = store->Load(Context(), kID, kAuth);
  // Checks for failure first, so that error() is not asked of a successful result.
  EXPECT_TRUE(!truncated && Is(truncated.error(), platform::ErrProtectedDataFormat));
}

TEST_F(SecretStoreTest, ReplaceDeleteAndMissingSecrets) {
  ASSERT_FALSE(store->Save(Context(), kID, kAuth, bytes("first")));
  ASSERT_FALSE(store->Save(Context(), kID, kAuth, bytes("second")));
  // Still one file after two saves: the second replaced the first.
  EXPECT_EQ(EntriesOf(secrets()), std::vector<std::string>{std::string(kID) + ".bin"});
  EXPECT_EQ(store->Load(Context(), kID, kAuth)->text(), "second");

  // Empty plaintext or purpose is refused and leaves the stored secret.
  EXPECT_EQ(store->Save(Context(), kID, kAuth, {}).Message(), "device secret metadata is invalid");
  EXPECT_EQ(store->Save(Context(), kID, "", bytes("x")).Message(), "device secret metadata is invalid");
  EXPECT_EQ(store->Load(Context(), kID, kAuth)->text(), "second");

  ASSERT_FALSE(store->Delete(Context(), kID));
  auto gone = store->Load(Context(), kID, kAuth);
  ASSERT_FALSE(gone);
  // The not-found cause must survive the added message, since callers use it to tell a missing
  // secret from a damaged one.
  EXPECT_TRUE(Is(gone.error(), fs::ErrNotFound)) << gone.error().Message();
  EXPECT_EQ(gone.error().Message().rfind("read device secret: ", 0), 0u);
  EXPECT_FALSE(store->Delete(Context(), "ffffffffffffffffffffffffffffffff"));  // never saved
}

TEST_F(SecretStoreTest, EndedContextStopsEveryCall) {
  auto [ctx, cancel] = WithCancel(Context());
  cancel();
  EXPECT_TRUE(Is(store->Save(ctx, kID, kAuth, bytes("x")), ErrCanceled));
  // Nothing is stored, so a Load that got past the context check would report a missing file
  // instead.
  EXPECT_TRUE(Is(store->Load(ctx, kID, kAuth).error(), ErrCanceled));
  EXPECT_TRUE(Is(store->Delete(ctx, kID), ErrCanceled));
  // The refused Save must not leave a temporary file either.
  EXPECT_TRUE(EntriesOf(secrets()).empty());
}

// A protector whose output can be chosen, to show what Save leaves behind.
class ScriptedProtector : public SecretProtector {
 public:
  // While set, Protect fails with this error; when empty, Protect hands the plaintext through
  // unchanged.
  Error fail;
  Result<encoding::Bytes> Protect(encoding::ByteView plaintext, std::string_view) override {
    if (fail) return Fail(fail);
    return encoding::Bytes(plaintext.begin(), plaintext.end());
  }
  // Ignores fail, so the old secret can still be read while Protect is failing.
  Result<crypto::SecretBytes> Unprotect(encoding::ByteView ciphertext, std::string_view) override {
    return crypto::SecretBytes(ciphertext);
  }
};

TEST(FileSecretStore, FailedSaveKeepsTheOldSecretAndNoTemporaryFile) {
  test::TempDir dir;
  EXPECT_EQ(NewFileSecretStore("", std::make_shared<ScriptedProtector>()).error().Message(),
            "secret directory and protector are required");
  EXPECT_EQ(NewFileSecretStore(dir.File("s"), nullptr).error().Message(),
            "secret directory and protector are required");

  // The test keeps its own pointer to the protector the store uses, so setting fail later changes
  // the store's next Save.
  auto protector = std::make_shared<ScriptedProtector>();
  auto store = NewFileSecretStore(dir.File("s"), protector);
  ASSERT_TRUE(store) << store.error().Message();
  EXPECT_EQ(ModeOf(dir.path() / "s"), 0700u);
  ASSERT_FALSE((*store)->Save(Context(), kID, kAuth, bytes("old")));

  protector->fail = Error::New("protector unavailable");
  Error err = (*store)->Save(Context(), kID, kAuth, bytes("new"));
  EXPECT_EQ(err.Message(), "protect device secret: protector unavailable");
  EXPECT_EQ((*store)->Load(Context(), kID, kAuth)->text(), "old");

  // The folder made read-only: the temporary file cannot be created.
  protector->fail = {};
  // Root is not held back by mode bits, so the save would succeed and the check is skipped. For
  // others, 0500 allows listing and reading but no new names.
  if (::geteuid() != 0) {
    ::chmod((dir.path() / "s").c_str(), 0500);
    err = (*store)->Save(Context(), kID, kAuth, bytes("new"));
    ::chmod((dir.path() / "s").c_str(), 0700);
    EXPECT_EQ(err.Message().rfind("create temporary device secret: ", 0), 0u) << err.Message();
  }
  // Covers both failed saves: only the old secret's file remains.
  EXPECT_EQ(EntriesOf(dir.path() / "s"), std::vector<std::string>{std::string(kID) + ".bin"});
  EXPECT_EQ((*store)->Load(Context(), kID, kAuth)->text(), "old");
}

}  // namespace
}  // namespace qb::desktop::service
