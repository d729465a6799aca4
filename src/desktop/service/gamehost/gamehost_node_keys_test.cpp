#include "desktop/service/gamehost/gamehost_node_keys.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/crypto/ed25519.h"
#include "base/crypto/x25519.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/sqlite/sqlite.h"
#include "support/gamehost/journal_fixture.h"
#include "support/run_command.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using gamehost::NodeIdentity;
using gamehost::fixtures::JournalFixture;
using gamehost::fixtures::T0;

const std::string kAuth(kGameHostNodeAuthenticationPurpose);
const std::string kSign(kGameHostHostSigningPurpose);
const std::string kAgree(kGameHostHostAgreementPurpose);

// The real file store behind hooks that can fail or interrupt a call, and a
// record of what was saved and deleted (and whether the delete's context
// had already ended).
class ScriptedStore final : public SecretStore {
 public:
  explicit ScriptedStore(std::shared_ptr<SecretStore> inner) : inner_(std::move(inner)) {}

  Error Save(const Context& ctx, std::string_view id, std::string_view purpose, encoding::ByteView plain) override {
    if (beforeSave) QB_CHECK(beforeSave(purpose));
    QB_CHECK(inner_->Save(ctx, id, purpose, plain));
    saved.emplace_back(id);
    if (afterSave) afterSave(purpose);
    return {};
  }
  Result<crypto::SecretBytes> Load(const Context& ctx, std::string_view id, std::string_view purpose) override {
    return inner_->Load(ctx, id, purpose);
  }
  Error Delete(const Context& ctx, std::string_view id) override {
    deleted.emplace_back(id);
    deleteContextEnded.push_back(static_cast<bool>(ctx.Err()));
    if (beforeDelete) QB_CHECK(beforeDelete(id));
    return inner_->Delete(ctx, id);
  }

  std::function<Error(std::string_view purpose)> beforeSave;
  std::function<void(std::string_view purpose)> afterSave;
  std::function<Error(std::string_view id)> beforeDelete;
  std::vector<std::string> saved;
  std::vector<std::string> deleted;
  std::vector<bool> deleteContextEnded;

 private:
  std::shared_ptr<SecretStore> inner_;
};

// The system random source that fails from its n-th fill on (1-based).
class FailingRandom final : public crypto::RandomSource {
 public:
  explicit FailingRandom(int fail_from) : fail_from_(fail_from) {}
  Error Fill(std::span<std::uint8_t> out) override {
    if (++fills_ >= fail_from_) return crypto::ErrRandomSource;
    return crypto::SystemRandom().Fill(out);
  }

 private:
  int fail_from_;
  int fills_ = 0;
};

// Runs the openssl tool, a reader of the request independent of ours.
std::pair<int, std::string> openssl(const std::string& args) { return test::RunCommand("openssl " + args); }

class NodeKeysTest : public JournalFixture {
 protected:
  void SetUp() override {
    JournalFixture::SetUp();
    auto s = NewMachineSealedSecretStore(secrets().string());
    ASSERT_TRUE(s) << s.error().Message();
    files_ = *s;
    store = std::make_unique<ScriptedStore>(files_);
  }

  stdfs::path secrets() const { return dir_.path() / "secrets"; }

  int secretCount() const {
    int n = 0;
    for (const auto& e : stdfs::directory_iterator(secrets())) n += e.path().extension() == ".bin";
    return n;
  }

  bool secretExists(const std::string& id) const { return stdfs::exists(secrets() / (id + ".bin")); }

  void put(const std::string& id, std::string_view purpose, encoding::ByteView plain) {
    ASSERT_FALSE(files_->Save(Background(), id, purpose, plain));
  }

  NodeIdentity ensure() {
    auto got = ensureLocalGameHostIdentity(Background(), journal(), *store);
    EXPECT_TRUE(got) << got.error().Message();
    return got.value_or(NodeIdentity{});
  }

  void expectNoRow() {
    auto row = gamehost::LoadNodeIdentity(journal(), Background());
    ASSERT_FALSE(row);
    EXPECT_TRUE(Is(row.error(), sqlite::ErrNoRows)) << row.error().Message();
  }

  std::shared_ptr<FileSecretStore> files_;
  std::unique_ptr<ScriptedStore> store;
};

TEST(NodeKeys, SecretReferenceAndOpaqueIdentifier) {
  // SHA-256("<installation>\0<purpose>"), first 16 bytes, as Python's
  // hashlib computes it.
  const std::string installation = "0123456789abcdef0123456789abcdef";
  EXPECT_EQ(secretReference(installation, kSign), "24baf8e8ff01fdb11b3e9ce691b095c2");
  EXPECT_EQ(secretReference(installation, kAuth), "eac388e8530670e06d3263594b8b817e");
  EXPECT_EQ(secretReference("", kSign), "170159ee4e0903bcc19de4c53df21ed5");
  EXPECT_TRUE(validSecretIdentifier(secretReference(installation, kAgree)));

  auto a = randomOpaqueIdentifier();
  auto b = randomOpaqueIdentifier();
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_TRUE(encoding::IsLowerHex(*a));
  EXPECT_NE(*a, *b);

  FailingRandom broken(1);
  auto failed = randomOpaqueIdentifier(broken);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(Is(failed.error(), crypto::ErrRandomSource));
}

TEST_F(NodeKeysTest, FirstStartCreatesUnclaimedIdentityAndLaterStartsReuseIt) {
  clock_.Advance(1500us);
  NodeIdentity id = ensure();
  EXPECT_EQ(id.Kind, "LOCAL");
  EXPECT_EQ(id.BindingState, "UNCLAIMED");
  EXPECT_EQ(id.InstallationID.size(), 32u);
  EXPECT_TRUE(encoding::IsLowerHex(id.InstallationID));
  EXPECT_EQ(id.NodeID.size(), 32u);
  EXPECT_NE(id.NodeID, id.InstallationID);
  EXPECT_TRUE(id.HostID.empty() && id.OwnerAccountID.empty() && id.OwnerProfileID.empty());
  EXPECT_EQ(id.CredentialEpoch, 0u);
  EXPECT_EQ(id.AuthenticationSecretRef, secretReference(id.InstallationID, kAuth));
  EXPECT_EQ(id.SigningSecretRef, secretReference(id.InstallationID, kSign));
  EXPECT_EQ(id.AgreementSecretRef, secretReference(id.InstallationID, kAgree));
  EXPECT_EQ(id.CreatedAt, T0() + 1ms);  // the journal's clock, in stored milliseconds
  EXPECT_EQ(*gamehost::LoadNodeIdentity(journal(), Background()), id);
  EXPECT_EQ(store->saved, (std::vector<std::string>{id.AuthenticationSecretRef, id.SigningSecretRef,
                                                    id.AgreementSecretRef}));
  EXPECT_EQ(secretCount(), 3);

  // The stored plaintexts are in the documented forms and give the materials.
  auto auth = files_->Load(Background(), id.AuthenticationSecretRef, kAuth).value();
  auto sign = files_->Load(Background(), id.SigningSecretRef, kSign).value();
  auto agree = files_->Load(Background(), id.AgreementSecretRef, kAgree).value();
  ASSERT_EQ(auth.size(), 64u);
  ASSERT_EQ(sign.size(), 64u);
  ASSERT_EQ(agree.size(), 32u);
  auto m = localGameHostPublicMaterials(Background(), id, *store);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_TRUE(std::ranges::equal(m->NodeEd25519PublicKey, auth.view().subspan(32)));
  EXPECT_TRUE(std::ranges::equal(m->HostEd25519PublicKey, sign.view().subspan(32)));
  EXPECT_EQ(m->HostX25519PublicKey, crypto::X25519PublicKeyFromPrivate(agree.view()).value());
  EXPECT_NE(m->NodeEd25519PublicKey, m->HostEd25519PublicKey);
  // Ed25519 signs deterministically: the request is the same every time.
  EXPECT_EQ(localGameHostPublicMaterials(Background(), id, *store).value(), *m);

  // A later start returns the row unchanged and makes nothing.
  clock_.Advance(1h);
  EXPECT_EQ(ensure(), id);
  EXPECT_EQ(store->saved.size(), 3u);
  EXPECT_EQ(secretCount(), 3);

  // After a reset of the local installation a new identity gets new keys
  // under new references; the former secrets stay where they are.
  ASSERT_FALSE(gamehost::ResetLocalInstallation(journal(), Background()));
  NodeIdentity fresh = ensure();
  EXPECT_NE(fresh.InstallationID, id.InstallationID);
  EXPECT_NE(fresh.AuthenticationSecretRef, id.AuthenticationSecretRef);
  EXPECT_EQ(fresh.CreatedAt, T0() + 1h + 1ms);
  EXPECT_EQ(secretCount(), 6);
  EXPECT_TRUE(store->deleted.empty());
  EXPECT_NE(localGameHostPublicMaterials(Background(), fresh, *store).value().NodeEd25519PublicKey,
            m->NodeEd25519PublicKey);
}

TEST_F(NodeKeysTest, CertificateRequestVerifiesWithOpenSSL) {
  NodeIdentity id = ensure();
  auto m = localGameHostPublicMaterials(Background(), id, *store);
  ASSERT_TRUE(m) << m.error().Message();

  test::TempDir tmp;
  auto req = tmp.Write("node.csr", encoding::AsText(m->CSR)).string();
  auto [rc, text] = openssl("req -inform DER -in " + req + " -verify -noout -text");
  ASSERT_EQ(rc, 0) << text;
  EXPECT_NE(text.find("verify OK"), std::string::npos) << text;
  EXPECT_NE(text.find("Subject: CN = " + id.InstallationID + "\n"), std::string::npos) << text;
  EXPECT_NE(text.find("Public Key Algorithm: ED25519"), std::string::npos) << text;
  EXPECT_NE(text.find("Signature Algorithm: ED25519"), std::string::npos) << text;
  // Only the common name in the subject, and an empty attribute set, so no
  // extension request either.
  auto [rc1, asn1] = openssl("asn1parse -inform DER -in " + req);
  ASSERT_EQ(rc1, 0) << asn1;
  std::vector<std::string> objects;
  for (std::size_t at = asn1.find("prim: OBJECT"); at != std::string::npos; at = asn1.find("prim: OBJECT", at + 1)) {
    std::size_t colon = asn1.find(':', at + 6);
    objects.push_back(asn1.substr(colon + 1, asn1.find_first_of(" \n", colon) - colon - 1));
  }
  EXPECT_EQ(objects, (std::vector<std::string>{"commonName", "ED25519", "ED25519"})) << asn1;
  EXPECT_NE(asn1.find("d=2  hl=2 l=   0 cons: cont [ 0 ]"), std::string::npos) << asn1;

  // The request's key, as openssl exports it, is the node authentication key.
  auto spki = tmp.File("node.spki");
  auto [rc2, out] = openssl("req -inform DER -in " + req + " -noout -pubkey | openssl pkey -pubin -outform DER -out " +
                            spki);
  ASSERT_EQ(rc2, 0) << out;
  auto der = fs::ReadFile(spki, 4096);
  ASSERT_TRUE(der) << der.error().Message();
  ASSERT_EQ(der->size(), 44u);  // the Ed25519 SubjectPublicKeyInfo: 12 bytes of header, then the key
  EXPECT_EQ(der->substr(12), encoding::AsText(m->NodeEd25519PublicKey));
}

TEST_F(NodeKeysTest, DamagedStoredKeysAreReportedNeverReplaced) {
  const std::string installation = "00112233445566778899aabbccddeeff";
  const std::string auth_ref = secretReference(installation, kAuth);
  const std::string sign_ref = secretReference(installation, kSign);
  const std::string agree_ref = secretReference(installation, kAgree);
  auto node = crypto::Ed25519PrivateKey::Generate().value();
  auto host = crypto::Ed25519PrivateKey::Generate().value();
  auto agreement = crypto::X25519PrivateKey::Generate().value();
  encoding::Bytes spliced = node.SeedAndPublic().Copy();
  std::copy(host.PublicKey().begin(), host.PublicKey().end(), spliced.begin() + 32);

  struct Case {
    const char* name;
    std::function<void()> damage;  // after the three good keys were stored
    const Error& want;
  };
  const Case cases[] = {
      {"agreement of 31 bytes", [&] { put(agree_ref, kAgree, agreement.Bytes().first(31)); },
       ErrLocalGameHostAgreementIdentityInvalid},
      {"agreement of 33 bytes",
       [&] {
         encoding::Bytes b(agreement.Bytes().begin(), agreement.Bytes().end());
         b.push_back(7);
         put(agree_ref, kAgree, b);
       },
       ErrLocalGameHostAgreementIdentityInvalid},
      {"agreement missing", [&] { ASSERT_FALSE(files_->Delete(Background(), agree_ref)); },
       ErrLocalGameHostAgreementIdentityUnavailable},
      {"agreement under another purpose", [&] { put(agree_ref, kSign, agreement.Bytes()); },
       ErrLocalGameHostAgreementIdentityUnavailable},
      {"authentication of 32 bytes", [&] { put(auth_ref, kAuth, node.Seed()); },
       ErrLocalGameHostPrivateIdentityUnavailable},
      {"authentication with another key's public half", [&] { put(auth_ref, kAuth, spliced); },
       ErrLocalGameHostPrivateIdentityInconsistent},
      {"authentication under another purpose", [&] { put(auth_ref, kSign, node.SeedAndPublic().view()); },
       ErrLocalGameHostPrivateIdentityUnavailable},
      {"signing missing", [&] { ASSERT_FALSE(files_->Delete(Background(), sign_ref)); },
       ErrLocalGameHostPrivateIdentityUnavailable},
      {"signing key equal to the authentication key", [&] { put(sign_ref, kSign, node.SeedAndPublic().view()); },
       ErrLocalGameHostIdentityPurposesDependent},
  };

  // The stored identity these keys belong to, as a first start would have
  // written it.
  NodeIdentity row = gamehost::EnsureNodeIdentity(journal(), Background(),
                                                  NodeIdentity{.InstallationID = installation,
                                                               .NodeID = "ffeeddccbbaa99887766554433221100",
                                                               .AuthenticationSecretRef = auth_ref,
                                                               .SigningSecretRef = sign_ref,
                                                               .AgreementSecretRef = agree_ref,
                                                               .CreatedAt = T0()})
                         .value();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    put(auth_ref, kAuth, node.SeedAndPublic().view());
    put(sign_ref, kSign, host.SeedAndPublic().view());
    put(agree_ref, kAgree, agreement.Bytes());
    ASSERT_TRUE(localGameHostPublicMaterials(Background(), row, *store));
    c.damage();

    auto m = localGameHostPublicMaterials(Background(), row, *store);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().Message(), c.want.Message());
    EXPECT_TRUE(Is(m.error(), c.want));

    auto again = ensureLocalGameHostIdentity(Background(), journal(), *store);
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), c.want));
  }
  // Nothing was repaired or replaced.
  EXPECT_EQ(*gamehost::LoadNodeIdentity(journal(), Background()), row);
  EXPECT_TRUE(store->saved.empty());
  EXPECT_TRUE(store->deleted.empty());
}

TEST_F(NodeKeysTest, FailedSigningKeySaveDeletesTheAuthenticationKey) {
  const Error full = Error::New("secret volume is full");
  store->beforeSave = [&](std::string_view purpose) { return purpose == kSign ? full : Error{}; };

  auto got = ensureLocalGameHostIdentity(Background(), journal(), *store);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), full)) << got.error().Message();
  ASSERT_EQ(store->saved.size(), 1u);
  EXPECT_EQ(store->deleted, store->saved);  // the key that failed its own save is not deleted
  EXPECT_FALSE(secretExists(store->saved[0]));
  EXPECT_EQ(secretCount(), 0);
  expectNoRow();
}

TEST_F(NodeKeysTest, FailedKeyGenerationDeletesWhatWasSaved) {
  // Fills: installation ID, node ID, then one per key.
  struct Case {
    int fail_from;
    std::size_t saved;
  };
  for (const Case c : {Case{1, 0}, Case{2, 0}, Case{4, 1}, Case{5, 2}}) {
    SCOPED_TRACE(c.fail_from);
    store->saved.clear();
    store->deleted.clear();
    FailingRandom rng(c.fail_from);
    auto got = ensureLocalGameHostIdentity(Background(), journal(), *store, rng);
    ASSERT_FALSE(got);
    EXPECT_TRUE(Is(got.error(), crypto::ErrRandomSource)) << got.error().Message();
    EXPECT_EQ(store->saved.size(), c.saved);
    EXPECT_EQ(store->deleted, store->saved);
    EXPECT_EQ(secretCount(), 0);
    expectNoRow();
  }
}

TEST_F(NodeKeysTest, FailedPersistDeletesAllThreeKeysAndJoinsDeleteFailures) {
  Tamper(
      "CREATE TRIGGER refuse_identity BEFORE INSERT ON node_identity "
      "BEGIN SELECT RAISE(ABORT, 'identity refused'); END;");
  const Error locked = Error::New("secret file is locked");
  std::string signing;
  store->afterSave = [&](std::string_view purpose) {
    if (purpose == kSign) signing = store->saved.back();
  };
  store->beforeDelete = [&](std::string_view id) { return id == signing ? locked : Error{}; };

  auto got = ensureLocalGameHostIdentity(Background(), journal(), *store);
  ASSERT_FALSE(got);
  const std::string message = got.error().Message();
  EXPECT_NE(message.find("identity refused"), std::string::npos) << message;
  EXPECT_TRUE(Is(got.error(), locked)) << message;
  // Every delete was tried, in creation order, past the one that failed.
  ASSERT_EQ(store->saved.size(), 3u);
  EXPECT_EQ(store->deleted, store->saved);
  EXPECT_EQ(secretCount(), 1);
  EXPECT_TRUE(secretExists(signing));
  expectNoRow();
}

TEST_F(NodeKeysTest, CleanupRunsAfterTheCallerCancelled) {
  // The caller gives up while the last key is saved: the journal write fails
  // on the ended context, and the file store, which refuses an ended
  // context, must still delete all three keys.
  auto [ctx, cancel] = WithCancel(Background());
  store->afterSave = [&, cancel = cancel](std::string_view purpose) {
    if (purpose == kAgree) cancel();
  };

  auto got = ensureLocalGameHostIdentity(ctx, journal(), *store);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), ErrCanceled)) << got.error().Message();
  ASSERT_EQ(store->saved.size(), 3u);
  EXPECT_EQ(store->deleted, store->saved);
  EXPECT_EQ(store->deleteContextEnded, (std::vector<bool>{false, false, false}));
  EXPECT_EQ(secretCount(), 0);
  expectNoRow();
}

}  // namespace
}  // namespace qb::desktop::service
