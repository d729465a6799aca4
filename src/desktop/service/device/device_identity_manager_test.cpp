/*
 * Runs the device profile manager against a real service database and a file-backed secret store
 * in a temporary directory, with the enrolment server replaced by a scripted client or a local
 * HTTPS test server. Most tests enrol through Ensure, change one thing (a row, a key file, the
 * clock, a switched-on failure), then check three places that must agree: the returned value, the
 * device_identities row and the files in the secret directory. The manager sees its secrets
 * through a wrapper that can fail, while the tests look at the store beneath it. The last tests
 * need no database: they pin the identifier, fingerprint, device name and key derivation helpers,
 * and the constructor's check of its parts.
 */
#include "base/sync/mutex.h"
#include "desktop/service/device/device_identity_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context/context.h"
#include "platform/data_protection.h"
#include "base/crypto/ed25519.h"
#include "base/crypto/sha256.h"
#include "base/crypto/x25519.h"
#include "base/encoding/ascii.h"
#include "base/encoding/base64.h"
#include "base/encoding/hex.h"
#include "base/encoding/utf8.h"
#include "base/json/json.h"
#include "base/uuid/uuid.h"
#include "support/device/device_api_server.h"
#include "desktop/service/device/device_session.h"
#include "desktop/storage/store.h"
#include "support/temp_dir.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
namespace stdfs = std::filesystem;
using encoding::Bytes;
using encoding::ByteView;

// Both SIDs are already in the trimmed, upper-case form that is hashed for the row, so a test can
// write a lower-case or padded spelling and expect the same owner.
constexpr const char* kSID = "S-1-22-1-1000";
constexpr const char* kOtherSID = "S-1-22-1-1001";
constexpr const char* kAccount = "6f1c2a4e-1b2d-4c3e-8f4a-5b6c7d8e9f00";
constexpr const char* kAccount2 = "6f1c2a4e-1b2d-4c3e-8f4a-5b6c7d8e9f01";
// 40 bytes lies between the limits of 32 and 256, so a refusal in a test that uses this grant has
// some other cause.
const std::string kGrant(40, 'g');

// The device API's side of enrolment, scripted.
class ScriptedEnrollment final : public EnrollmentClient {
 public:
  // The request is recorded before the answer is chosen, so refused enrolments count in Calls()
  // too. The answer runs with mu held and therefore must not call Calls(), which takes the same
  // mutex.
  Result<EnrollmentResult> Enroll(const Context&, const DeviceEnrollment& e) override {
    sync::MutexLock lock(mu);
    calls.push_back(e);
    if (answer) return answer(e);
    // The default has to pass the manager's own check of the reply: a canonical lower-case UUID
    // and an epoch above zero.
    return EnrollmentResult{.DeviceID = uuid::NewV7()->String(), .CredentialEpoch = 1};
  }
  std::size_t Calls() {
    sync::MutexLock lock(mu);
    return calls.size();
  }

  sync::Mutex mu;
  std::vector<DeviceEnrollment> calls GUARDED_BY(mu);
  // When empty, Enroll makes up a valid device. It is not guarded by mu, so set it only while no
  // Enroll can be running.
  std::function<Result<EnrollmentResult>(const DeviceEnrollment&)> answer;
};

// The file store with a failure that a test can switch on.
class FailingSecrets final : public SecretStore {
 public:
  explicit FailingSecrets(std::shared_ptr<SecretStore> inner) : inner(std::move(inner)) {}
  // Deletion has no failure switch, so the manager's cleanup after a failed save or enrolment
  // still reaches the real files.
  Error Delete(const Context& ctx, std::string_view id) override { return inner->Delete(ctx, id); }
  Result<crypto::SecretBytes> Load(const Context& ctx, std::string_view id, std::string_view purpose) override {
    // A default Error counts as no failure and lets the load through. The failure is returned as
    // it is, so a test can compare it with what the manager reports.
    if (loadFailure) return Fail(loadFailure);
    return inner->Load(ctx, id, purpose);
  }
  Error Save(const Context& ctx, std::string_view id, std::string_view purpose, ByteView b) override {
    // Matching on the purpose lets one key be saved and the other refused: with "tunnel-x25519"
    // here, the authentication key still reaches the inner store.
    if (purpose == failPurpose) return Error::New("disk full");
    return inner->Save(ctx, id, purpose, b);
  }
  std::shared_ptr<SecretStore> inner;
  std::string failPurpose;
  Error loadFailure;
};

// Gives each test its own directory, database, secret store and manager, so the row and file
// counts start from zero.
class DeviceIdentityManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The store is opened on the system clock while the manager gets the manual one, so
    // clock.Advance moves only the manager's idea of time.
    auto store = storage::OpenService(Context(), (dir.path() / "QuillBrook" / "data" / "service.db").string(),
                                      SystemClockInstance());
    ASSERT_TRUE(store) << store.error().Message();
    db = std::move(*store);
    auto s = NewMachineSealedSecretStore((dir.path() / "QuillBrook" / "secrets").string());
    ASSERT_TRUE(s) << s.error().Message();
    fileSecrets = *s;
    // The manager gets the wrapper; fileSecrets stays at hand to list, remove or overwrite key
    // files without passing through the failure switches.
    secrets = std::make_shared<FailingSecrets>(fileSecrets);
    enrollment = std::make_shared<ScriptedEnrollment>();
    auto m = NewDeviceIdentityManager(db.get(), secrets, enrollment, clock);
    ASSERT_TRUE(m) << m.error().Message();
    manager = *m;
  }
  void TearDown() override {
    // db is null when SetUp stopped at a failed open, and TearDown runs in that case as well.
    if (db) {
      EXPECT_FALSE(db->Close());
    }
  }

  // Uses a fixed valid grant and name, so that tests vary only the owner and the account, the pair
  // that picks the row.
  Result<DeviceIdentity> ensure(std::string_view sid = kSID, std::string_view account = kAccount) {
    return manager->Ensure(Context(), sid, account, kGrant, "Desk PC");
  }
  // Lists bare file names. An enrolled profile accounts for two of them, its authentication key
  // and its tunnel key, each named by the secret id with ".bin" added.
  std::set<std::string> secretFiles() const {
    std::set<std::string> out;
    for (const auto& e : stdfs::directory_iterator(fileSecrets->directory())) out.insert(e.path().filename().string());
    return out;
  }
  // The statement must yield one row with one integer, as COUNT(*) does.
  std::int64_t count(const std::string& sql) {
    return *db->DB.With([&](sqlite::Connection& c) { return c.QueryOne<std::int64_t>(sql); });
  }
  // Reads the row directly, because OwnedProfile answers with an error for a profile that is not
  // active and so does not show which state it is in. The profile must exist.
  std::string stateOf(const std::string& profile) {
    return *db->DB.With([&](sqlite::Connection& c) {
      return c.QueryOne<std::string>("SELECT state FROM device_identities WHERE profile_id=?", profile);
    });
  }
  // The authentication key's id comes first, the tunnel key's second.
  std::pair<std::string, std::string> secretIDsOf(const std::string& profile) {
    auto row = db->DB.With([&](sqlite::Connection& c) {
      return c.QueryOne<std::string, std::string>(
          "SELECT auth_secret_id,network_secret_id FROM device_identities WHERE profile_id=?", profile);
    });
    EXPECT_TRUE(row) << row.error().Message();
    return {std::get<0>(*row), std::get<1>(*row)};
  }

  // Members are destroyed in reverse order, so the directory goes last, after the database and
  // stores that keep files in it. The clock and db likewise come before the manager, which holds
  // references to both.
  test::TempDir dir;
  // Time stands still until a test advances it, so the order of last use is set by the test and
  // not by how fast it runs.
  ManualClock clock{Time(std::chrono::seconds(1735689600))};
  std::unique_ptr<storage::Store> db;
  std::shared_ptr<FileSecretStore> fileSecrets;
  std::shared_ptr<FailingSecrets> secrets;
  std::shared_ptr<ScriptedEnrollment> enrollment;
  std::shared_ptr<DeviceIdentityManager> manager;
};

TEST_F(DeviceIdentityManagerTest, EnrolsOverHTTPSAndAuthenticatesWithTheStoredKey) {
  testutil::DeviceAPITestServer api;
  auto client = api.NewClient();
  const std::string device_id = uuid::NewV7()->String();
  std::string enrolment_body;
  api.server.Handle(std::string(kDeviceEnrollmentsPath), [&](const test::HttpRequest& req, test::HttpResponse& res) {
    enrolment_body = req.body;
    // Epoch 7 differs from the scripted default of 1, so the check below shows that the value came
    // out of this reply.
    res.body = "{\"device_id\":\"" + device_id + "\",\"credential_epoch\":7}";
  });
  api.ServeSessions();
  // A second manager over the fixture's database and secrets, but with the HTTPS client and the
  // test server's clock; the expected times below are therefore read from api.clock.
  auto m = NewDeviceIdentityManager(db.get(), secrets, client, api.clock);
  ASSERT_TRUE(m);

  // The SID is lower-case and padded and the name has outer spaces: both are normalised before
  // use, so "  Desk PC  " is sent, stored and returned as "Desk PC".
  auto id = (*m)->Ensure(Context(), "  s-1-22-1-1000\n", kAccount, kGrant, "  Desk PC  ");
  ASSERT_TRUE(id) << id.error().Message();
  EXPECT_TRUE(validCanonicalUUID(id->ProfileID));
  EXPECT_EQ(id->AccountID, kAccount);
  EXPECT_EQ(id->DeviceID, device_id);
  EXPECT_EQ(id->DeviceName, "Desk PC");
  EXPECT_EQ(id->CredentialEpoch, 7u);
  EXPECT_EQ(id->State, "ACTIVE");
  EXPECT_EQ(id->LastUsedUnixMilliseconds, UnixMilli(api.clock.Now()));

  // What went to the device API matches what was stored.
  auto sent = json::Parse(enrolment_body);
  ASSERT_TRUE(sent);
  EXPECT_EQ(sent->Find("device_name")->string_value(), "Desk PC");
  EXPECT_EQ(sent->Find("network_revision")->string_value(), kNetworkEngineRevision);
  // The public keys travel in standard base64. They are decoded first because the fingerprint is
  // taken over the raw key bytes, not over their text.
  Bytes auth_public = *encoding::StdEncoding.Decode(sent->Find("auth_public_key_ed25519")->string_value());
  Bytes tunnel_public = *encoding::StdEncoding.Decode(sent->Find("network_public_key_x25519")->string_value());
  Bytes disco_public = *encoding::StdEncoding.Decode(sent->Find("disco_public_key_x25519")->string_value());
  EXPECT_EQ(id->AuthenticationPublicKeyFingerprint, publicKeyFingerprint(auth_public));
  EXPECT_EQ(id->TunnelPublicKeyFingerprint, publicKeyFingerprint(tunnel_public));
  // 7 characters for "SHA256:" and 43 for a 32-byte digest in unpadded base64 (256 bits at 6 per
  // character, rounded up) make 50.
  EXPECT_EQ(id->AuthenticationPublicKeyFingerprint.size(), 50u);

  // The row is keyed by the digest of the trimmed upper-case SID.
  const crypto::Sha256Digest digest = crypto::Sha256Sum(std::string_view("S-1-22-1-1000"));
  auto stored = db->DB.With([&](sqlite::Connection& c) {
    return c.QueryOne<Bytes, std::string, std::int64_t, std::int64_t>(
        "SELECT sid_digest,network_revision,created_at,last_used_at FROM device_identities WHERE profile_id=?",
        id->ProfileID);
  });
  ASSERT_TRUE(stored) << stored.error().Message();
  EXPECT_EQ(std::get<0>(*stored), Bytes(digest.begin(), digest.end()));
  EXPECT_EQ(std::get<1>(*stored), kNetworkEngineRevision);
  EXPECT_EQ(std::get<2>(*stored), UnixMilli(api.clock.Now()));

  // The keys come back and match what the server knows.
  DevicePrivateKey tunnel = (*m)->LoadTunnelPrivateKey(Context(), id->ProfileID);
  ASSERT_FALSE(tunnel.Err) << tunnel.Err.Message();
  ASSERT_EQ(tunnel.Key.size(), 32u);
  EXPECT_EQ(tunnel.Identity, *id);
  // The disco key has no secret of its own; it is derived from the tunnel key. Deriving it again
  // from the loaded key must give the public key sent at enrolment, or the server would hold one
  // that this device cannot match.
  auto disco = crypto::X25519PublicKeyFromPrivate(deriveDiscoPrivateKey(tunnel.Key.view()).view());
  EXPECT_EQ(Bytes(disco->begin(), disco->end()), disco_public);

  DevicePrivateKey auth = (*m)->LoadAuthenticationPrivateKey(Context(), id->ProfileID);
  ASSERT_FALSE(auth.Err) << auth.Err.Message();
  ASSERT_EQ(auth.Key.size(), 64u);
  // Bytes 0 to 31 are the seed and bytes 32 to 63 the public key, so this compares the second half
  // only. The sign-in below exercises the seed.
  EXPECT_EQ(Bytes(auth.Key.view().begin() + 32, auth.Key.view().end()), auth_public);
  {
    sync::MutexLock lock(api.mu);
    api.publicKey = auth_public;  // the server checks the signature under the enrolled key
  }
  auto token = client->AuthenticateDevice(Context(), auth.Key.view(), auth.Identity);
  ASSERT_TRUE(token) << token.error().Message();
  EXPECT_EQ(token->Bearer(), "token-1");

  // The owner passes the gate under any spelling of the SID.
  for (const char* sid : {kSID, " S-1-22-1-1000 ", "s-1-22-1-1000"}) {
    auto owned = (*m)->OwnedProfile(Context(), sid, id->ProfileID);
    ASSERT_TRUE(owned) << sid;
    EXPECT_EQ(*owned, *id);
  }
  EXPECT_EQ(secretFiles().size(), 2u);
}

TEST_F(DeviceIdentityManagerTest, RequestsAreValidated) {
  struct Case {
    std::string sid, account, grant, name;
    bool ok;
  };
  // Shows that the name limit counts code points and not bytes: 64 of these pass at 128 bytes, and
  // one more character is refused.
  const std::string e64 = [] {
    std::string s;
    for (int i = 0; i < 64; ++i) s += "\xc3\xa9";  // é: 64 code points, 128 bytes
    return s;
  }();
  // The grant lengths sit on both sides of each limit: 32 and 256 pass, 31 and 257 do not. An
  // upper-case account is refused rather than folded, unlike a SID. Bytes C2 85 encode U+0085, a
  // control character outside ASCII, and FF is not valid UTF-8. The refused rows avoid kSID, which
  // has profiles by then, so that no existing profile can answer for them.
  const Case cases[] = {
      {kSID, kAccount, std::string(32, 'g'), "Desk", true},
      {kSID, kAccount2, std::string(256, 'g'), " " + e64 + " ", true},
      {kOtherSID, kAccount, std::string(31, 'g'), "Desk", false},
      {kOtherSID, kAccount, std::string(257, 'g'), "Desk", false},
      {kOtherSID, kAccount, kGrant, e64 + "e", false},
      {kOtherSID, kAccount, kGrant, "Desk\tPC", false},
      {kOtherSID, kAccount, kGrant, "Desk\xc2\x85PC", false},
      {kOtherSID, kAccount, kGrant, "   ", false},
      {kOtherSID, kAccount, kGrant, "bad \xff", false},
      {kOtherSID, "6F1C2A4E-1B2D-4C3E-8F4A-5B6C7D8E9F00", kGrant, "Desk", false},
      {kOtherSID, "not-a-uuid", kGrant, "Desk", false},
      {" \t", kAccount, kGrant, "Desk", false},
  };
  for (const Case& c : cases) {
    auto r = manager->Ensure(Context(), c.sid, c.account, c.grant, c.name);
    EXPECT_EQ(r.has_value(), c.ok) << c.grant.size() << " " << c.name << " " << c.account;
    if (!r) {
      // One message covers every kind of bad input; the more exact texts of normalizeDeviceName do
      // not reach the caller of Ensure.
      EXPECT_EQ(r.error().Message(), "device identity request is invalid");
    } else {
      EXPECT_EQ(r->DeviceName, std::string(encoding::TrimSpace(c.name)));
    }
  }
  // Only the two valid rows reached the client. The ten others were refused first, so a malformed
  // request does not present its grant to the server.
  EXPECT_EQ(enrollment->Calls(), 2u);
}

TEST_F(DeviceIdentityManagerTest, AnActiveProfileIsReturnedWithoutEnrolling) {
  auto first = ensure();
  ASSERT_TRUE(first) << first.error().Message();
  clock.Advance(1h);
  for (const char* sid : {kSID, "s-1-22-1-1000", "\t S-1-22-1-1000 \r\n"}) {
    // The row is found by SID digest and account. The name is not part of that key, so a new one
    // starts no second enrolment.
    auto again = manager->Ensure(Context(), sid, kAccount, kGrant, "Another name");
    ASSERT_TRUE(again) << again.error().Message();
    EXPECT_EQ(*again, *first);
  }
  EXPECT_EQ(enrollment->Calls(), 1u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_identities"), 1);
}

TEST_F(DeviceIdentityManagerTest, AFailedEnrolmentLeavesNothingBehind) {
  struct Case {
    std::function<Result<EnrollmentResult>(const DeviceEnrollment&)> answer;
    std::string message_start;
  };
  const Case cases[] = {
      {[](const DeviceEnrollment&) -> Result<EnrollmentResult> {
         // A well-formed UUID in upper case: the reply is held to the canonical lower-case form,
         // so this successful answer still fails the enrolment.
         return EnrollmentResult{.DeviceID = "0190A3B2-7C4D-7E5F-8A6B-7C8D9E0F1A2B", .CredentialEpoch = 1};
       },
       "device enrollment returned an invalid identity"},
      {[](const DeviceEnrollment&) -> Result<EnrollmentResult> {
         // Here the device id is acceptable and the zero epoch alone causes the refusal.
         return EnrollmentResult{.DeviceID = "0190a3b2-7c4d-7e5f-8a6b-7c8d9e0f1a2b", .CredentialEpoch = 0};
       },
       "device enrollment returned an invalid identity"},
      {[](const DeviceEnrollment&) -> Result<EnrollmentResult> {
         return Fail(deviceAPIResponseError{.statusCode = 403, .code = "GRANT_EXPIRED"}.Err());
       },
       "enroll device identity: device API returned status 403 code GRANT_EXPIRED"},
  };
  for (const Case& c : cases) {
    enrollment->answer = c.answer;
    auto r = ensure();
    ASSERT_FALSE(r);
    // rfind from position 0 is a starts-with test, so the text after the expected start is left
    // open.
    EXPECT_EQ(r.error().Message().rfind(c.message_start, 0), 0u) << r.error().Message();
    EXPECT_TRUE(secretFiles().empty());
    EXPECT_EQ(count("SELECT COUNT(*) FROM device_identities"), 0);
  }

  // A failed save of the second key takes the first with it.
  enrollment->answer = nullptr;
  secrets->failPurpose = std::string(kTunnelKeyPurpose);
  auto r = ensure();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "save tunnel private key: disk full");
  EXPECT_TRUE(secretFiles().empty());
  // Still the three calls of the cases above: both keys are saved before the server is asked, so
  // no device is enrolled there whose keys could not be kept. It also means that a refused
  // enrolment has files to clean up.
  EXPECT_EQ(enrollment->Calls(), 3u);

  // A request cancelled during enrolment still cleans up after itself.
  secrets->failPurpose.clear();
  auto [ctx, cancel] = WithCancel(Context());
  // Cancelling inside the answer means that the keys were saved under a live context and must be
  // deleted under a cancelled one; a cleanup that obeyed the request's context would leave them
  // behind. The capture is a copy because answer belongs to the fixture and outlives this local.
  enrollment->answer = [cancel = cancel](const DeviceEnrollment&) -> Result<EnrollmentResult> {
    cancel();
    return Fail(Wrap(ErrCanceled, "send device API request: %w"));
  };
  auto cancelled = manager->Ensure(ctx, kSID, kAccount, kGrant, "Desk PC");
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ErrCanceled));
  EXPECT_TRUE(secretFiles().empty());
}

TEST_F(DeviceIdentityManagerTest, ARevokedProfileIsEnrolledAgainInPlace) {
  auto first = ensure();
  ASSERT_TRUE(first);
  const auto old_secrets = secretIDsOf(first->ProfileID);
  // Rows that hang on the profile: the active profile and a snapshot.
  ASSERT_FALSE(db->DB.With([&](sqlite::Connection& c) -> Error {
    QB_CHECK(c.Exec("UPDATE active_profile SET profile_id=?, phase='CONNECTED' WHERE singleton_id=1", first->ProfileID));
    // The snapshot's contents are filler that no check reads; what matters is whether the row
    // disappears together with its profile.
    return c.Exec(
        "INSERT INTO network_snapshots(profile_id,room_id,snapshot_id,config_version,snapshot_revision,"
        "network_config_hash,received_at,issued_at,valid_from,expires_at,signing_key_id,payload,signature,sha256,"
        "apply_state) VALUES(?,?,?,1,1,zeroblob(32),0,0,0,1,'k',x'00',x'00',zeroblob(32),'ACTIVE')",
        first->ProfileID, "0190a3b2-7c4d-7e5f-8a6b-000000000001", "0190a3b2-7c4d-7e5f-8a6b-000000000002");
  }));

  // Revoking keeps the row, with its new state, and deletes both key files. The row is what the
  // next Ensure finds and replaces.
  ASSERT_FALSE(manager->Revoke(Context(), first->ProfileID));
  EXPECT_EQ(stateOf(first->ProfileID), "REVOKED");
  EXPECT_TRUE(secretFiles().empty());
  auto refused = manager->OwnedProfile(Context(), kSID, first->ProfileID);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ErrIdentityRequiresRegistration);
  EXPECT_FALSE(manager->Revoke(Context(), "0190a3b2-7c4d-7e5f-8a6b-0000000000ff"));  // no such profile
  // A malformed id is treated like a profile that does not exist, which counts as success.
  EXPECT_FALSE(manager->Revoke(Context(), "not a profile"));

  clock.Advance(1min);
  auto second = ensure();
  ASSERT_TRUE(second) << second.error().Message();
  // In place means that the old row gives way to the new one, not that the profile id survives:
  // the id and both keys are new, so an id held from before the revocation is stale.
  EXPECT_NE(second->ProfileID, first->ProfileID);
  EXPECT_NE(second->AuthenticationPublicKeyFingerprint, first->AuthenticationPublicKeyFingerprint);
  EXPECT_NE(second->TunnelPublicKeyFingerprint, first->TunnelPublicKeyFingerprint);
  EXPECT_EQ(second->State, "ACTIVE");
  EXPECT_EQ(enrollment->Calls(), 2u);
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_identities"), 1);
  EXPECT_EQ(count("SELECT COUNT(*) FROM network_snapshots"), 0);
  // The singleton row itself remains and only its reference is cleared, so later updates by
  // singleton_id still find it.
  EXPECT_EQ(count("SELECT COUNT(*) FROM active_profile WHERE profile_id IS NULL"), 1);
  const auto new_secrets = secretIDsOf(second->ProfileID);
  // Comparing the whole set shows both that the new keys are present and that nothing else was
  // left in the directory.
  EXPECT_EQ(secretFiles(), (std::set<std::string>{new_secrets.first + ".bin", new_secrets.second + ".bin"}));
  EXPECT_NE(new_secrets, old_secrets);
  EXPECT_TRUE(manager->OwnedProfile(Context(), kSID, second->ProfileID));
}

TEST_F(DeviceIdentityManagerTest, OwnedProfileIsTheCallersActiveProfileOnly) {
  auto mine = ensure();
  auto theirs = ensure(kOtherSID);
  ASSERT_TRUE(mine && theirs);
  struct Case {
    std::string sid, profile;
    Error want;
  };
  // Another user's profile gives the same error as a missing one, so the caller cannot tell that
  // it exists. Profile ids are matched exactly, without case folding, and a blank SID owns
  // nothing.
  const Case cases[] = {
      {kSID, mine->ProfileID, Error()},
      {kSID, theirs->ProfileID, ErrIdentityNotFound},
      {kOtherSID, mine->ProfileID, ErrIdentityNotFound},
      {kSID, "0190a3b2-7c4d-7e5f-8a6b-0000000000ff", ErrIdentityNotFound},
      {kSID, encoding::ToUpperASCII(mine->ProfileID), ErrIdentityNotFound},
      {"  ", mine->ProfileID, ErrIdentityNotFound},
  };
  for (const Case& c : cases) {
    auto r = manager->OwnedProfile(Context(), c.sid, c.profile);
    // An empty Error stands for success, which lets one comparison cover both outcomes.
    EXPECT_EQ(r ? Error() : r.error(), c.want) << c.sid << " " << c.profile;
  }
  auto listed = manager->List(Context(), kSID);
  ASSERT_TRUE(listed);
  EXPECT_EQ(*listed, std::vector<DeviceIdentity>{*mine});
  EXPECT_TRUE(manager->List(Context(), "")->empty());
}

TEST_F(DeviceIdentityManagerTest, RemovalChecksTheOwnerAndTheDevice) {
  auto id = ensure();
  ASSERT_TRUE(id);
  const std::string other_device = "0190a3b2-7c4d-7e5f-8a6b-0000000000ff";
  // The owner naming the wrong device gets an authorization error, whereas another user naming the
  // right device is told only that the profile is not found.
  EXPECT_EQ(manager->AuthorizeRemoval(Context(), kSID, id->ProfileID, other_device), ErrIdentityAuthorization);
  EXPECT_EQ(manager->Remove(Context(), kSID, id->ProfileID, other_device), ErrIdentityAuthorization);
  EXPECT_EQ(manager->AuthorizeRemoval(Context(), kOtherSID, id->ProfileID, id->DeviceID), ErrIdentityNotFound);
  EXPECT_EQ(manager->AuthorizeRemoval(Context(), kSID, "not-a-uuid", id->DeviceID), ErrIdentityNotFound);
  EXPECT_FALSE(manager->AuthorizeRemoval(Context(), kSID, id->ProfileID, id->DeviceID));

  // Another user's removal and a malformed identifier change nothing.
  EXPECT_FALSE(manager->Remove(Context(), kOtherSID, id->ProfileID, id->DeviceID));
  EXPECT_FALSE(manager->Remove(Context(), kSID, "not-a-uuid", id->DeviceID));
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_identities"), 1);
  EXPECT_EQ(secretFiles().size(), 2u);

  EXPECT_FALSE(manager->Remove(Context(), kSID, id->ProfileID, id->DeviceID));
  EXPECT_EQ(count("SELECT COUNT(*) FROM device_identities"), 0);
  EXPECT_TRUE(secretFiles().empty());
  EXPECT_FALSE(manager->Remove(Context(), kSID, id->ProfileID, id->DeviceID));  // already gone
}

TEST_F(DeviceIdentityManagerTest, MissingOrMismatchedKeysRequireRegistration) {
  auto id = ensure();
  ASSERT_TRUE(id);
  const auto [auth_secret, tunnel_secret] = secretIDsOf(id->ProfileID);
  // Removes the file behind the manager's back; the row stays active and still names the secret.
  stdfs::remove(*fileSecrets->path(tunnel_secret));

  DevicePrivateKey tunnel = manager->LoadTunnelPrivateKey(Context(), id->ProfileID);
  ASSERT_TRUE(tunnel.Err);
  // The error carries both facts: what the caller has to do, and the missing file that caused it.
  EXPECT_TRUE(Is(tunnel.Err, ErrIdentityRequiresRegistration));
  EXPECT_TRUE(Is(tunnel.Err, fs::ErrNotFound)) << tunnel.Err.Message();
  EXPECT_NE(tunnel.Err.Message().find("device tunnel private key is unavailable or mismatched"), std::string::npos);
  EXPECT_TRUE(tunnel.Key.empty());
  EXPECT_EQ(tunnel.Identity.ProfileID, id->ProfileID);
  // The load changes the row as well as failing, so later requests are refused at OwnedProfile
  // without another look at the secret store.
  EXPECT_EQ(stateOf(id->ProfileID), "REQUIRES_REGISTRATION");
  auto owned = manager->OwnedProfile(Context(), kSID, id->ProfileID);
  ASSERT_FALSE(owned);
  EXPECT_EQ(owned.error(), ErrIdentityRequiresRegistration);

  // A non-active profile hands out no key, not even a sound one.
  DevicePrivateKey auth = manager->LoadAuthenticationPrivateKey(Context(), id->ProfileID);
  EXPECT_EQ(auth.Err, ErrIdentityRequiresRegistration);
  EXPECT_TRUE(auth.Key.empty());

  // An authentication key that is not the enrolled one.
  auto second = ensure(kSID, kAccount2);
  ASSERT_TRUE(second);
  const auto [auth2, tunnel2] = secretIDsOf(second->ProfileID);
  // A well-formed key, saved under the right id and purpose: the load itself succeeds, and only
  // the comparison with the enrolled public key can reject it.
  auto stranger = crypto::Ed25519PrivateKey::Generate()->SeedAndPublic();
  ASSERT_FALSE(fileSecrets->Save(Context(), auth2, kDeviceAuthenticationKeyPurpose, stranger.view()));
  DevicePrivateKey mismatched = manager->LoadAuthenticationPrivateKey(Context(), second->ProfileID);
  EXPECT_TRUE(Is(mismatched.Err, ErrIdentityRequiresRegistration));
  EXPECT_NE(mismatched.Err.Message().find("device authentication private key is unavailable or mismatched"),
            std::string::npos);
  EXPECT_EQ(stateOf(second->ProfileID), "REQUIRES_REGISTRATION");

  DevicePrivateKey missing = manager->LoadTunnelPrivateKey(Context(), "0190a3b2-7c4d-7e5f-8a6b-0000000000ff");
  EXPECT_EQ(missing.Err, ErrIdentityNotFound);
}

TEST_F(DeviceIdentityManagerTest, AFailedLoadThatSaysNothingAboutTheKeyKeepsTheProfileActive) {
  auto id = ensure();
  ASSERT_TRUE(id);
  // None of these says that the key is gone or wrong. Marking the profile for any of them would
  // force a new enrolment after a passing fault, although the keys are still there.
  const Error failures[] = {
      ErrCanceled,
      ErrDeadlineExceeded,  // the transfer signing bound
      Wrap(platform::ErrUnprotectFailed, "unprotect secret: %w"),
      Error::New("read secret: input/output error"),
  };
  for (const Error& failure : failures) {
    SCOPED_TRACE(failure.Message());
    secrets->loadFailure = failure;
    DevicePrivateKey auth = manager->LoadAuthenticationPrivateKey(Context(), id->ProfileID);
    // The store's error comes back in place of the registration error, so the caller can see that
    // a retry may help.
    EXPECT_EQ(auth.Err, failure);
    EXPECT_FALSE(Is(auth.Err, ErrIdentityRequiresRegistration));
    EXPECT_TRUE(auth.Key.empty());
    DevicePrivateKey tunnel = manager->LoadTunnelPrivateKey(Context(), id->ProfileID);
    EXPECT_EQ(tunnel.Err, failure);
    EXPECT_EQ(stateOf(id->ProfileID), "ACTIVE");
  }
  // Once the store answers again, the key is there.
  secrets->loadFailure = Error();
  DevicePrivateKey auth = manager->LoadAuthenticationPrivateKey(Context(), id->ProfileID);
  EXPECT_FALSE(auth.Err) << auth.Err.Message();
  EXPECT_EQ(auth.Key.size(), crypto::kEd25519PrivateKeySize);
}

TEST_F(DeviceIdentityManagerTest, RestorableProfilePrefersTheActiveOne) {
  EXPECT_EQ(*manager->RestorableProfileID(Context(), kSID), "");
  auto older = ensure(kSID, kAccount);
  // The hour gives the two profiles different last-use times; without it their order would be a
  // tie.
  clock.Advance(1h);
  auto newer = ensure(kSID, kAccount2);
  ASSERT_TRUE(older && newer);
  // No current profile has been set yet, so the most recently used one is chosen.
  EXPECT_EQ(*manager->RestorableProfileID(Context(), kSID), newer->ProfileID);
  auto listed = manager->List(Context(), " s-1-22-1-1000 ");
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].ProfileID, newer->ProfileID);
  EXPECT_EQ((*listed)[1].ProfileID, older->ProfileID);

  ASSERT_FALSE(db->DB.With([&](sqlite::Connection& c) {
    return c.Exec("UPDATE active_profile SET profile_id=? WHERE singleton_id=1", older->ProfileID);
  }));
  // The current profile wins although the other was used more recently.
  EXPECT_EQ(*manager->RestorableProfileID(Context(), kSID), older->ProfileID);
  // The current profile belongs to kSID. For another user it is passed over, and having none is an
  // empty string, not an error.
  EXPECT_EQ(*manager->RestorableProfileID(Context(), kOtherSID), "");
  EXPECT_EQ(*manager->RestorableProfileID(Context(), " "), "");

  // Only active profiles are restored.
  ASSERT_FALSE(manager->Revoke(Context(), older->ProfileID));
  // With the current profile revoked, the choice falls back to the most recently used active one.
  EXPECT_EQ(*manager->RestorableProfileID(Context(), kSID), newer->ProfileID);
}

TEST(DeviceIdentityHelpers, IdentifiersFingerprintsAndNames) {
  // The version and variant digits are fixed while the rest is random, so one draw could pass by
  // luck: an unset variant digit would be 8, 9, a or b one time in four. 200 draws rule that out
  // in practice.
  for (int i = 0; i < 200; ++i) {
    auto id = randomUUID();
    ASSERT_TRUE(id);
    EXPECT_TRUE(validCanonicalUUID(*id)) << *id;
    // Index 14 opens the third group and holds the version; index 19 opens the fourth and holds
    // the variant.
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string_view("89ab").find((*id)[19]), std::string_view::npos) << *id;
    auto hex = randomHexIdentifier();
    ASSERT_TRUE(hex);
    EXPECT_TRUE(hex->size() == 32 && encoding::IsLowerHex(*hex));
  }
  // SHA-256 of the empty input, e3b0c442...b855, in unpadded base64.
  EXPECT_EQ(publicKeyFingerprint({}), "SHA256:47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU");
  EXPECT_EQ(publicKeyFingerprint(Bytes(32, 7)).size(), 50u);

  EXPECT_EQ(*normalizeDeviceName("\t Desk PC \n"), "Desk PC");
  EXPECT_EQ(normalizeDeviceName("").error().Message(), "device name is invalid");
  // 65 characters, one over the limit.
  EXPECT_EQ(normalizeDeviceName(std::string(65, 'x')).error().Message(), "device name is invalid");
  EXPECT_EQ(normalizeDeviceName("a\xff").error().Message(), "device name is invalid");
  // The literal is split because a hex escape takes every hex digit that follows, so "\x7fb" would
  // be read as a single escape.
  EXPECT_EQ(normalizeDeviceName("a\x7f" "b").error().Message(), "device name contains control characters");
  EXPECT_EQ(normalizeDeviceName("a\xc2\x9f" "b").error().Message(), "device name contains control characters");
  // These bytes encode U+202E. The control check covers code points such as U+007F, U+0085 and
  // U+009F, not invisible formatting characters in general.
  EXPECT_TRUE(normalizeDeviceName("a\xe2\x80\xae" "b"));  // a bidi control is not a Latin-1 control

  // Pins the label's length: any change to the label would derive different disco keys from tunnel
  // keys already stored, and they would no longer match what was enrolled.
  EXPECT_EQ(kDiscoKeyDerivationLabel.size(), 29u);
  const Bytes tunnel(32, 0x42);
  const crypto::Sha256Digest want = crypto::HmacSha256(tunnel, encoding::AsBytes(kDiscoKeyDerivationLabel));
  // The tunnel key is the HMAC key and the label the message. The 32 output bytes are used as they
  // come, with no bits set or cleared.
  EXPECT_EQ(deriveDiscoPrivateKey(tunnel).Copy(), Bytes(want.begin(), want.end()));
}

TEST(DeviceIdentityManagerNew, AllPartsAreRequired) {
  auto enrollment = std::make_shared<ScriptedEnrollment>();
  // One part is given and two are null: having some of them is not enough, and the message names
  // all three whichever is absent.
  auto m = NewDeviceIdentityManager(nullptr, nullptr, enrollment, SystemClockInstance());
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Message(), "device identity database, secret store, and enrollment client are required");
}

}  // namespace
}  // namespace qb::desktop::service
