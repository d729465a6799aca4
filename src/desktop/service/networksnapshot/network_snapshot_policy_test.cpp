/*
 * Checks the snapshot verification chain and its content rules by bending one valid fixture a
 * little per case and comparing the exact error text. Chain tests go from validSnapshot through
 * seal, which hashes, signs and decodes, to VerifySnapshotBundle; content tests hand the bent
 * snapshot straight to validateSnapshotNetwork, with no signing at all. Whether a change is made
 * before or after seal decides which link it reaches: earlier changes are covered by the
 * signatures, later ones are not. All signatures come from one set of keys created on first use
 * and shared by the tests. The last tests cover the policy clock and relay permission that are
 * read from a snapshot once it is accepted.
 */
#include "desktop/service/networksnapshot/network_snapshot_policy.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "base/crypto/sha256.h"
#include "base/encoding/base64.h"
#include "base/wire/wire.h"
#include "desktop/service/networksnapshot/snapshot_test_bundles.h"
#include "support/ed25519_cli.h"

namespace qb::desktop::service {
namespace {

using namespace std::chrono_literals;
using encoding::Bytes;

// The IDs are lower-case UUIDs because an upper-case digit already fails the identity rule. kPeerA
// has to sort before kPeerB, since peers must be listed in ascending order of DeviceID.
const std::string kTarget = "10000000-0000-4000-8000-000000000001";
const std::string kRoom = "f7a1c3e5-0b2d-4f6a-8c9e-1d3b5a7c9e0f";
const std::string kPeerA = "20000000-0000-4000-8000-000000000001";
const std::string kPeerB = "20000000-0000-4000-8000-000000000002";
const std::string kHost = "30000000-0000-4000-8000-000000000001";
const std::string kRelay = "40000000-0000-4000-8000-000000000001";
// 64 lower-case hex digits, the length of a SHA-256 digest in hex; the same length in upper case
// is refused as a certificate identity.
const std::string kLeaf(64, 'a');

// 12:00:00 UTC on the day the fixtures are issued.
const Time kNoon = std::chrono::sys_days{std::chrono::year{2026} / 12 / 15} + 12h;
// Snapshot times carry milliseconds while Time may be finer, so the value is floored to the unit
// that the snapshot's own fields can hold.
SnapshotTime snap(Time t) { return std::chrono::floor<std::chrono::milliseconds>(t); }

// Distinct fill bytes give distinct 32-byte keys, which lets a case name a collision by its byte;
// key(0) is the all-zero key that the host rules refuse.
Bytes key(std::uint8_t fill) { return Bytes(32, fill); }

// A snapshot that passes every content rule, issued one minute before noon.
SignedNetworkSnapshot validSnapshot(std::uint32_t schema) {
  // IssuedAt becomes 11:59:00 and, with the 30-minute lease, ExpiresAt 12:29:00. The time window
  // cases restate these as -1min and 29min from noon.
  SignedNetworkSnapshot s = testutil::validTestSnapshot(schema, kTarget, kRoom, kNoon - 1min, 7, 3, 5);
  s.SnapshotID = "50000000-0000-4000-8000-000000000001";
  s.Peers[1].AllowedIPv4 = {};
  // Must equal the KeyID in signingKeyRecord; a difference between the two ends the chain at the
  // metadata check before any signature is looked at.
  s.SigningKeyID = "key-2026-12";
  if (schema == 2) {
    // The two admissions are in the required order, DEVICE before GAME_HOST. The active one has to
    // agree with the snapshot: its ScheduleEpoch and RelayID match the snapshot's epoch and active
    // relay, and its expiry may equal ExpiresAt but not pass it by even a millisecond. A case that
    // changes one side of such a pair must change the other too, unless the mismatch is what it
    // tests.
    s.PeerAdmissions = {{.PeerKind = "DEVICE",
                         .PeerID = kPeerA,
                         .AttemptID = "70000000-0000-4000-8000-000000000001",
                         .AdmissionID = "80000000-0000-4000-8000-000000000001",
                         .State = "ACTIVE",
                         .ResourceVersion = 9,
                         .PolicyRevision = 5,
                         .ScheduleEpoch = 11,
                         .RelayID = kRelay,
                         .ExpiresAt = s.ExpiresAt},
                        {.PeerKind = "GAME_HOST",
                         .PeerID = kHost,
                         .AttemptID = "70000000-0000-4000-8000-000000000002",
                         .AdmissionID = "80000000-0000-4000-8000-000000000002",
                         .State = "DENIED",
                         .Reason = "FREE_RELAY_BUSY",
                         .ResourceVersion = 1}};
  }
  return s;
}

// Keys made by the openssl tool, so every signature the verifier accepts
// here came from a second implementation.
struct Keys {
  // root signs the signing key's record and signing signs the snapshots. other is a well-formed
  // key that neither signature was made with, for the cases where the length is right but the key
  // is wrong.
  test::CliEd25519Key root;
  test::CliEd25519Key signing;
  test::CliEd25519Key other;
};
const Keys& keys() {
  // A function-local static is built once, on the first call, so the key tool does not run for
  // each case and bundles sealed in different tests all verify against the same root.
  static const Keys k;
  return k;
}
// Returns a fresh copy, so a case may shorten or replace its root key without touching the shared
// one.
Bytes rootKey() { return Bytes(keys().root.PublicKey().begin(), keys().root.PublicKey().end()); }

// RootSignature is left empty here because it has to cover the final field values. Callers change
// the record first and pass it to seal, which signs it.
SnapshotSigningKey signingKeyRecord() {
  const auto& pub = keys().signing.PublicKey();
  return {.KeyID = "key-2026-12",
          .Purpose = "NETWORK_SNAPSHOT",
          .PublicKey = Bytes(pub.begin(), pub.end()),
          .ActiveFrom = snap(kNoon - 24h),
          .ActiveUntil = snap(kNoon + 24h),
          .Status = "ACTIVE"};
}

// Signs unsigned bytes as a whole message and decodes it, as the fetcher
// would have received it.
SignedNetworkSnapshot signAndDecode(Bytes unsignedBytes, const test::CliEd25519Key& by) {
  // The signature is made over the bytes without field 15 and then appended as that field, so it
  // never covers itself. The input need not be canonical, which is how the encoding cases get a
  // valid signature over an unusual layout.
  Bytes message = unsignedBytes;
  wire::AppendBytesField(message, 15, by.Sign(unsignedBytes));
  auto decoded = unmarshalSignedNetworkSnapshot(message);
  // Throwing separates a broken fixture from a refused snapshot: a case that expects an error
  // cannot pass merely because its bytes did not decode.
  if (!decoded) throw std::runtime_error("fixture does not decode: " + decoded.error().Message());
  return *decoded;
}

// A correctly signed bundle of snapshot s (its hash filled in) under key k,
// with the server time 12:00:00.9.
SnapshotBundle seal(SignedNetworkSnapshot s, SnapshotSigningKey k = signingKeyRecord()) {
  // The hash is part of the signed bytes, so it is filled in before the snapshot is marshalled.
  // Content changes made before seal therefore never show up as a hash mismatch.
  auto hash = crypto::Sha256Sum(marshalNetworkConfiguration(s));
  s.NetworkConfigHash.assign(hash.begin(), hash.end());
  // The root signs k as it was passed in, including any altered status, purpose or window. Such a
  // case then fails on the field itself and not on the root authorization.
  k.RootSignature = keys().root.Sign(marshalUnsignedSnapshotSigningKey(k));
  return {.Snapshot = signAndDecode(marshalUnsignedNetworkSnapshot(s), keys().signing),
          .SigningKey = k,
          .ServerTime = kNoon + 900ms};
}

// Epoch 5 agrees with the key revision in the schema 2 fixture. 6 is refused there, 0 skips the
// comparison, and schema 1 accepts either 5 or 6.
DeviceIdentity identity(std::uint64_t epoch = 5) { return {.DeviceID = kTarget, .CredentialEpoch = epoch}; }

TEST(ParseSnapshotRootPublicKey, AcceptsOnlyUnpaddedURLSafe32Bytes) {
  Bytes raw = rootKey();
  std::string text = encoding::RawURLEncoding.Encode(raw);
  // 32 bytes are 256 bits, and at 6 bits a character that takes 43 characters without padding.
  ASSERT_EQ(text.size(), 43u);
  auto parsed = ParseSnapshotRootPublicKey(text);
  ASSERT_TRUE(parsed) << parsed.error().Message();
  EXPECT_EQ(*parsed, raw);

  // In order: padded text, the standard alphabet, one character cut off, a 31-byte key, and no
  // text. The fill 0xfb is chosen because its bits encode to the two characters in which the
  // alphabets differ: "+/" in the standard one, "-_" in the URL-safe one.
  for (std::string bad : {encoding::URLEncoding.Encode(raw), encoding::RawStdEncoding.Encode(Bytes(32, 0xfb)),
                          text.substr(0, 42), encoding::RawURLEncoding.Encode(Bytes(31, 1)), std::string()}) {
    auto r = ParseSnapshotRootPublicKey(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().Message(), "snapshot root public key must be raw URL-safe Base64 Ed25519");
  }
}

// 12:00:00.9 gives the window from 12:00:00 up to, but not including, 12:00:01. A time already on
// a whole second is its own lower bound.
TEST(HTTPDateBounds, IsTheWholeSecondOfTheHeader) {
  auto [lower, upper] = httpDateBounds(kNoon + 900ms);
  EXPECT_EQ(lower, kNoon);
  EXPECT_EQ(upper, kNoon + 1s);
  EXPECT_EQ(httpDateBounds(kNoon).first, kNoon);
  // At the end of the range the window is held, not wrapped around.
  EXPECT_EQ(httpDateBounds(Time::max()).second, Time::max());
  // Rounding the earliest time down to a whole second could leave the representable range, so the
  // lower bound is held at the minimum.
  EXPECT_EQ(httpDateBounds(Time::min()).first, Time::min());
}

// One case of the chain: how the bundle, identity and arguments are bent,
// and the text of the expected failure ("" for success).
struct ChainCase {
  std::string name;
  // Builds the bundle anew when the case runs, so no case sees another's changes.
  std::function<SnapshotBundle()> bundle;
  // Runs after the bundle is sealed, so its changes to the bundle are not signed again. Being a
  // plain function pointer it takes captureless lambdas only; a case that needs captures puts its
  // change into bundle instead.
  void (*bend)(SnapshotBundle&, DeviceIdentity&, Bytes& root, std::string& room) = nullptr;
  std::string want;
};

// The loop calls bend without a null check, so a case that changes nothing after sealing still has
// to name this function.
void none(SnapshotBundle&, DeviceIdentity&, Bytes&, std::string&) {}

// The fixture with one field moved behind the rest: decodable and signed,
// but not the canonical form.
SnapshotBundle reordered() {
  // Sealed normally first, which fills in a matching hash, so field order is the one thing left
  // that can fail.
  SnapshotBundle b = seal(validSnapshot(1));
  Bytes canonical = marshalUnsignedNetworkSnapshot(b.Snapshot);
  // Field 1 (schema 1) is the first two bytes, 08 01.
  Bytes moved(canonical.begin() + 2, canonical.end());
  // Putting the two bytes of field 1 at the end keeps every field and value, so the message
  // decodes to the same content. Marshalling that content again gives field 1 first, and the
  // comparison with the received bytes then differs.
  moved.insert(moved.end(), canonical.begin(), canonical.begin() + 2);
  b.Snapshot = signAndDecode(moved, keys().signing);
  return b;
}

// A schema 2 snapshot without relay whose ScheduleEpoch 0 is written out as
// field 19 where the canonical form leaves it away.
SnapshotBundle zeroEpochWritten() {
  auto s = validSnapshot(2);
  // Without a relay the snapshot has no active relay and its epoch is 0. An ACTIVE admission of
  // epoch 11 would contradict that, so the remaining one becomes RELEASED and the game host's is
  // dropped.
  s.Relays.clear();
  s.ActiveRelayID.clear();
  s.PeerAdmissions.pop_back();
  s.PeerAdmissions[0].State = "RELEASED";
  // This bundle supplies the signed key record, the server time and a configuration hash; its
  // snapshot is replaced below.
  SnapshotBundle b = seal(s);
  s.NetworkConfigHash = b.Snapshot.NetworkConfigHash;
  // The marshaller leaves a zero epoch out, so 1 is written first to get the field into the bytes
  // and is patched to 0 afterwards. Both values take one byte, so no length changes.
  s.ScheduleEpoch = 1;
  Bytes bytes = marshalUnsignedNetworkSnapshot(s);
  // The tag is 19 * 8 + 0 = 152, which as a varint is 98 01, followed by the value 01. The search
  // takes the first match, so these three bytes must not occur earlier in the fixture.
  const Bytes epochOne = {0x98, 0x01, 0x01};  // field 19, varint 1
  auto at = std::search(bytes.begin(), bytes.end(), epochOne.begin(), epochOne.end());
  if (at == bytes.end()) throw std::runtime_error("field 19 not found");
  at[2] = 0;
  // Signed after the patch, so the signature is valid and the chain gets as far as the canonical
  // form check.
  b.Snapshot = signAndDecode(bytes, keys().signing);
  return b;
}

TEST(VerifySnapshotBundle, ChainStopsAtItsFirstFailure) {
  // Identity, key status, lengths and server time share this one text, so the case name is what
  // tells which of them was bent.
  const std::string meta = "snapshot identity or signing metadata is invalid";
  auto s1 = [] { return seal(validSnapshot(1)); };
  auto s2 = [] { return seal(validSnapshot(2)); };
  // Changes the key record before it is sealed, so the root signature covers the change. Compare
  // the widened key window below, which is changed after sealing and fails the root authorization
  // instead.
  auto keyWith = [](std::function<void(SnapshotSigningKey&)> f) {
    return [f] {
      auto k = signingKeyRecord();
      f(k);
      return seal(validSnapshot(1), k);
    };
  };
  const std::vector<ChainCase> cases = {
      {"schema 1 passes", s1, none, ""},
      {"schema 2 passes", s2, none, ""},
      {"another device", s1, [](auto&, auto& id, auto&, auto&) { id.DeviceID = kPeerA; }, meta},
      {"another room", s1, [](auto&, auto&, auto&, auto& room) { room = kHost; }, meta},
      {"root key of 31 bytes", s1, [](auto&, auto&, auto& root, auto&) { root.pop_back(); }, meta},
      {"retired key", keyWith([](auto& k) { k.Status = "RETIRED"; }), none, meta},
      {"key for another purpose", keyWith([](auto& k) { k.Purpose = "RELAY_PROBE"; }), none, meta},
      {"key ID differs", keyWith([](auto& k) { k.KeyID = "key-2026-11"; }), none, meta},
      {"no server time", s1, [](auto& b, auto&, auto&, auto&) { b.ServerTime = Time{}; }, meta},
      {"short signature", s1, [](auto& b, auto&, auto&, auto&) { b.Snapshot.Signature.pop_back(); }, meta},
      {"schema 2 key revision differs", s2, [](auto&, auto& id, auto&, auto&) { id.CredentialEpoch = 6; },
       "snapshot network key revision is invalid"},
      {"schema 2 credential epoch 0 skips the revision", s2,
       [](auto&, auto& id, auto&, auto&) { id.CredentialEpoch = 0; }, ""},
      {"schema 1 never checks the revision", s1, [](auto&, auto& id, auto&, auto&) { id.CredentialEpoch = 6; }, ""},
      {"root key of someone else", s1,
       [](auto&, auto&, auto& root, auto&) {
         // A full 32 bytes, so the length check passes and it is the root's signature over the key
         // record that does not verify.
         root.assign(keys().other.PublicKey().begin(), keys().other.PublicKey().end());
       },
       "signing key root authorization is invalid"},
      {"key window widened after the root signed it", s1,
       [](auto& b, auto&, auto&, auto&) { b.SigningKey.ActiveUntil += 24h; },
       "signing key root authorization is invalid"},
      {"snapshot signed by another key", [] {
         // Signs the very same payload again with the other key: content, encoding and hash all
         // stay right, and the signature alone is wrong.
         auto b = seal(validSnapshot(1));
         b.Snapshot = signAndDecode(b.Snapshot.unsignedPayload, keys().other);
         return b;
       },
       none, "snapshot signature is invalid"},
      {"signed bytes altered", s1, [](auto& b, auto&, auto&, auto&) { b.Snapshot.unsignedPayload.back() ^= 1; },
       "snapshot signature is invalid"},
      {"validly signed fields out of order", reordered, none, "snapshot encoding is not canonical"},
      {"validly signed zero-valued field", zeroEpochWritten, none, "snapshot encoding is not canonical"},
      {"configuration hash over other content", [] {
         auto b = seal(validSnapshot(1));
         // The false hash is marshalled and signed again, so signature and canonical form still
         // hold. Without the new signature the case would stop at the signature check and never
         // reach the hash.
         auto hash = crypto::Sha256Sum(std::string_view("another configuration"));
         b.Snapshot.NetworkConfigHash.assign(hash.begin(), hash.end());
         b.Snapshot = signAndDecode(marshalUnsignedNetworkSnapshot(b.Snapshot), keys().signing);
         return b;
       },
       none, "snapshot configuration hash does not match"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SnapshotBundle b = c.bundle();
    // Identity, root and room are fresh copies for each case because bend may modify them in
    // place.
    DeviceIdentity id = identity();
    Bytes root = rootKey();
    std::string room = kRoom;
    c.bend(b, id, root, room);
    Error err = VerifySnapshotBundle(b, root, id, room);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
      continue;
    }
    EXPECT_TRUE(Is(err, ErrSnapshotInvalid));
    // The full text is compared, since Is alone would accept a failure from any link of the chain.
    EXPECT_EQ(err.Message(), "network snapshot is invalid: " + c.want);
  }
}

// With the header window [12:00:00, 12:00:01), ValidFrom must lie before the upper bound and
// ExpiresAt must not lie before it. So a start at 999ms passes and one at 1s fails, while an
// expiry at 1s passes and one at 999ms fails. The edge cases keep the lease at exactly 30 minutes,
// for example from -29min - 59s to 1s, so that the lease rule does not decide them.
TEST(VerifySnapshotBundle, TimeWindowEdges) {
  struct Case {
    std::string name;
    Duration issued, valid, expires;  // from noon; the server time is 12:00:00.9
    bool ok;
  };
  const std::vector<Case> cases = {
      {"valid from just inside the header's second", -1min, 999ms, 29min, true},
      {"valid from at the end of the header's second", -1min, 1s, 29min, false},
      {"expires exactly at the end of the header's second", -29min - 59s, -29min - 59s, 1s, true},
      {"expires a millisecond before it", -29min - 59s - 1ms, -29min - 59s - 1ms, 999ms, false},
      {"issued after valid from", -1min, -1min - 1ms, 29min, false},
      {"lease a millisecond too long", -1min, -1min, 29min + 1ms, false},
      {"lease a millisecond too short", -1min, -1min, 29min - 1ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Schema 1 keeps the times independent of other content; the schema 2 fixture copies ExpiresAt
    // into an active admission, which would have to move along. The times are set before seal so
    // that they are signed.
    auto s = validSnapshot(1);
    s.IssuedAt = snap(kNoon + c.issued);
    s.ValidFrom = snap(kNoon + c.valid);
    s.ExpiresAt = snap(kNoon + c.expires);
    Error err = VerifySnapshotBundle(seal(s), rootKey(), identity(), kRoom);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), "network snapshot is invalid: snapshot lease or signing key time window is invalid");
    }
  }
}

TEST(VerifySnapshotBundle, KeyValidityBoundsIssuedAt) {
  // A key whose window opens exactly at IssuedAt passes; one that closes
  // exactly there fails.
  auto s = validSnapshot(1);
  // IssuedAt is 11:59:00, and it is compared with the key window as [ActiveFrom, ActiveUntil).
  auto k = signingKeyRecord();
  k.ActiveFrom = s.IssuedAt;
  EXPECT_FALSE(VerifySnapshotBundle(seal(s, k), rootKey(), identity(), kRoom));
  // Starts again from the full window, so that the closing edge is tested apart from the opening
  // one.
  k = signingKeyRecord();
  k.ActiveUntil = s.IssuedAt;
  EXPECT_EQ(VerifySnapshotBundle(seal(s, k), rootKey(), identity(), kRoom).Message(),
            "network snapshot is invalid: snapshot lease or signing key time window is invalid");
}

TEST(VerifySnapshotBundle, ContentFailureKeepsBothErrors) {
  auto s = validSnapshot(2);
  // Any mode the rules do not know would do. The caller can recognise both errors with Is: the
  // general one to reject the snapshot and the relay one to report that an upgrade is needed.
  s.Relays[0].TLSVerificationMode = "PINNED_SPKI";
  Error err = VerifySnapshotBundle(seal(s), rootKey(), identity(), kRoom);
  EXPECT_TRUE(Is(err, ErrSnapshotInvalid));
  EXPECT_TRUE(Is(err, ErrRelayTLSModeUnsupported));
  EXPECT_EQ(err.Message(),
            "network snapshot is invalid: CLIENT_UPGRADE_REQUIRED: relay TLS verification mode is unsupported");

  s = validSnapshot(2);
  // Policy failures are ErrSnapshotInvalid itself, and the chain wraps them in that same error,
  // which is why the text below appears twice.
  s.NetworkPolicy->PolicyVersion = 2;
  err = VerifySnapshotBundle(seal(s), rootKey(), identity(), kRoom);
  EXPECT_EQ(err.Message(), "network snapshot is invalid: network snapshot is invalid");
}

// A content case: the schema of the fixture, how it is bent, and the text
// of the first rule broken ("" for none). A want of "policy" means
// ErrSnapshotInvalid itself.
struct ContentCase {
  std::string name;
  std::uint32_t schema;
  // Unlike the bend of a chain case this is a std::function, so it may capture helpers such as the
  // relay and policy changes shared by several cases.
  std::function<void(SignedNetworkSnapshot&)> bend;
  std::string want;
};

// The rules run directly on the struct, so a bent snapshot needs no valid hash, signature or
// encoding. Because the first broken rule is reported, a case also shows that the rules checked
// before it still passed.
void runContentCases(const std::vector<ContentCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = validSnapshot(c.schema);
    c.bend(s);
    Error err = validateSnapshotNetwork(s);
    if (c.want.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else if (c.want == "policy") {
      EXPECT_EQ(err, ErrSnapshotInvalid) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
}

TEST(ValidateSnapshotNetwork, IdentityAndMembers) {
  // Covers lower-case IDs, versions that are neither 0 nor beyond the int64 range (1 << 63 is the
  // first value too large), a set ValidFrom and the length of the signing key ID.
  const std::string ident = "snapshot identity or version is invalid";
  const std::string peer = "peer order or key is invalid";
  const std::string route = "allowed IPv4 route is invalid or not sorted";
  // A host's two keys must differ, and neither a peer's nor an earlier host's keys may be reused.
  // Keys are compared within their own kind, so a peer's disco key is accepted as a host's network
  // key.
  const std::string host = "game host identity, order or authorization is invalid";
  // A host may have one route, its own address as a /32; a wider prefix or a second route is
  // refused.
  const std::string hostAddr = "game host virtual address or allowed route is invalid";
  runContentCases({
      {"schema 1 fixture", 1, [](auto&) {}, ""},
      {"schema 2 fixture", 2, [](auto&) {}, ""},
      {"upper-case snapshot ID", 1, [](auto& s) { s.SnapshotID = "50000000-0000-4000-8000-00000000000A"; }, ident},
      {"config version 0", 1, [](auto& s) { s.ConfigVersion = 0; }, ident},
      {"revision beyond int64", 1, [](auto& s) { s.SnapshotRevision = std::uint64_t{1} << 63; }, ident},
      {"no valid from", 1, [](auto& s) { s.ValidFrom = SnapshotTime{}; }, ident},
      {"signing key ID of 129 bytes", 1, [](auto& s) { s.SigningKeyID.assign(129, 'k'); }, ident},
      {"target address mapped form", 1, [](auto& s) { s.VirtualIPv4 = "::ffff:100.64.0.2"; },
       "target virtual IPv4 is invalid"},
      {"target address multicast", 1, [](auto& s) { s.VirtualIPv4 = "224.0.0.1"; }, "target virtual IPv4 is invalid"},
      {"target address zero", 1, [](auto& s) { s.VirtualIPv4 = "0.0.0.0"; }, "target virtual IPv4 is invalid"},
      {"two peers with one ID", 1, [](auto& s) { s.Peers[1].DeviceID = kPeerA; }, peer},
      {"peers descending", 1, [](auto& s) { std::swap(s.Peers[0], s.Peers[1]); }, peer},
      {"peer key of 31 bytes", 1, [](auto& s) { s.Peers[0].DiscoPublicKey.pop_back(); }, peer},
      {"peer address not IPv4", 1, [](auto& s) { s.Peers[0].VirtualIPv4 = "fd00::3"; },
       "peer virtual IPv4 is invalid"},
      {"routes in byte-wise order", 1, [](auto& s) { s.Peers[1].AllowedIPv4 = {"10.0.0.0/8", "9.0.0.0/8"}; }, ""},
      {"routes in numeric order", 1, [](auto& s) { s.Peers[1].AllowedIPv4 = {"9.0.0.0/8", "10.0.0.0/8"}; }, route},
      {"route repeated", 1, [](auto& s) { s.Peers[1].AllowedIPv4 = {"10.0.0.0/8", "10.0.0.0/8"}; }, route},
      {"route not masked", 1, [](auto& s) { s.Peers[1].AllowedIPv4 = {"10.0.0.1/8"}; }, ""},
      {"route with a leading zero", 1, [](auto& s) { s.Peers[1].AllowedIPv4 = {"010.0.0.0/8"}; }, route},
      {"route IPv6", 1, [](auto& s) { s.Peers[1].AllowedIPv4 = {"fd00::/8"}; }, route},
      {"host ID of a peer, schema 1", 1, [](auto& s) { s.GameHosts[0].HostID = kPeerB; }, host},
      {"host ID of a peer, schema 2", 2,
       [](auto& s) {
         // Schema 2 lets a device and a game host share an ID, as admissions tell them apart by
         // PeerKind. The host's admission has to follow the new ID.
         s.GameHosts[0].HostID = kPeerB;
         s.PeerAdmissions[1].PeerID = kPeerB;
       },
       ""},
      {"host ID of the target, schema 1", 1, [](auto& s) { s.GameHosts[0].HostID = kTarget; }, host},
      {"host keys equal", 1, [](auto& s) { s.GameHosts[0].DiscoPublicKey = key(0x31); }, host},
      {"host key all zero", 1, [](auto& s) { s.GameHosts[0].NetworkPublicKey = key(0); }, host},
      {"host reuses a peer's network key", 1, [](auto& s) { s.GameHosts[0].NetworkPublicKey = key(0x11); }, host},
      {"host network key is a peer's disco key", 1, [](auto& s) { s.GameHosts[0].NetworkPublicKey = key(0x12); }, ""},
      {"host authorization revision 0", 1, [](auto& s) { s.GameHosts[0].AuthorizationRevision = 0; }, host},
      {"host credential epoch 0", 1, [](auto& s) { s.GameHosts[0].CredentialEpoch = 0; }, host},
      {"host at a peer's address", 1,
       [](auto& s) {
         // Address and route move together, so the host still has its own /32 and the clash with
         // the peer's address is what fails.
         s.GameHosts[0].VirtualIPv4 = "100.64.0.3";
         s.GameHosts[0].AllowedIPv4 = {"100.64.0.3/32"};
       },
       hostAddr},
      {"host route wider than its address", 1, [](auto& s) { s.GameHosts[0].AllowedIPv4 = {"100.64.0.9/24"}; },
       hostAddr},
      {"host with two routes", 1, [](auto& s) { s.GameHosts[0].AllowedIPv4.push_back("100.64.0.10/32"); }, hostAddr},
      {"second host reuses the first's keys", 1,
       [](auto& s) {
         // The copy gets a larger ID, a free address and the matching /32, which leaves the
         // repeated keys as the rule that is broken.
         auto h = s.GameHosts[0];
         h.HostID = "30000000-0000-4000-8000-000000000002";
         h.VirtualIPv4 = "100.64.0.10";
         h.AllowedIPv4 = {"100.64.0.10/32"};
         s.GameHosts.push_back(h);
       },
       host},
  });
}

TEST(ValidateSnapshotNetwork, RelaysAndTrust) {
  const std::string trustIP = "relay IP trust identity is invalid";
  // Appends a copy of the first relay, whose priority is 10. Relays are ordered by priority and
  // then by ID, and unlike peers a full tie is accepted. These cases use schema 1, because schema
  // 2 refuses a second relay anyway.
  auto second = [](SignedNetworkSnapshot& s, std::uint32_t priority, std::string id) {
    auto r = s.Relays[0];
    r.Priority = priority;
    r.RelayID = std::move(id);
    s.Relays.push_back(r);
  };
  // Makes a relay trusted by its IP address, whose parts depend on each other: kind IPV4, a TLS
  // name equal to the endpoint, and no leaf digest. The cases that use it in schema 2 then break
  // one of these at a time.
  auto webpki = [](SignedNetworkSnapshot& s) {
    auto& r = s.Relays[0];
    r.TLSVerificationMode = "WEBPKI_IP";
    r.EndpointKind = "IPV4";
    r.Endpoint = "198.51.100.4";
    r.TLSServerNameOrIP = "198.51.100.4";
    r.CertificateIdentity.clear();
  };
  // In schema 1 an empty mode means trust by leaf digest. Writing LEAF_SHA256 out there gets past
  // the relay trust rules and is refused later by the policy rules, hence the want "policy"; in
  // schema 2 it is the empty mode that is refused.
  runContentCases({
      {"equal priority and ID", 1, [&](auto& s) { second(s, 10, kRelay); }, ""},
      {"lower priority later", 1, [&](auto& s) { second(s, 9, "40000000-0000-4000-8000-000000000002"); },
       "relay candidates are not sorted"},
      {"equal priority, smaller ID later", 1,
       [&](auto& s) { second(s, 10, "40000000-0000-4000-8000-000000000000"); }, "relay candidates are not sorted"},
      {"relay ID not a UUID", 1, [](auto& s) { s.Relays[0].RelayID = "relay-tokyo-1"; }, "relay candidate is invalid"},
      {"relay kind unknown", 1, [](auto& s) { s.Relays[0].EndpointKind = "IPV6"; }, "relay candidate is invalid"},
      {"relay TCP port 0", 1, [](auto& s) { s.Relays[0].TCPPort = 0; }, "relay candidate is invalid"},
      {"relay UDP port 65536", 1, [](auto& s) { s.Relays[0].UDPPort = 65536; }, "relay candidate is invalid"},
      {"relay without TLS name", 1, [](auto& s) { s.Relays[0].TLSServerNameOrIP.clear(); },
       "relay candidate is invalid"},
      {"schema 1 empty mode needs a leaf digest", 1, [](auto& s) { s.Relays[0].CertificateIdentity.clear(); },
       "relay certificate identity is invalid"},
      {"upper-case leaf digest", 1, [](auto& s) { s.Relays[0].CertificateIdentity = std::string(64, 'A'); },
       "relay certificate identity is invalid"},
      {"schema 2 empty mode", 2, [](auto& s) { s.Relays[0].TLSVerificationMode.clear(); },
       "CLIENT_UPGRADE_REQUIRED: relay TLS verification mode is unsupported"},
      {"schema 2 WEBPKI_IP", 2, webpki, ""},
      {"WEBPKI_IP in schema 1", 1, webpki, trustIP},
      {"WEBPKI_IP with a leaf digest", 2,
       [&](auto& s) {
         webpki(s);
         s.Relays[0].CertificateIdentity = kLeaf;
       },
       trustIP},
      {"WEBPKI_IP with another TLS name", 2,
       [&](auto& s) {
         webpki(s);
         s.Relays[0].TLSServerNameOrIP = "relay1.example.net";
       },
       trustIP},
      {"WEBPKI_IP on a domain", 2,
       [&](auto& s) {
         webpki(s);
         s.Relays[0].EndpointKind = "DOMAIN";
       },
       trustIP},
      {"schema 1 relay with an explicit mode", 1, [](auto& s) { s.Relays[0].TLSVerificationMode = "LEAF_SHA256"; },
       "policy"},
  });
}

TEST(ValidateSnapshotNetwork, RoomPolicy) {
  // Replaces the whole policy, so the relay limit of the free cohort is gone. The legacy cohort is
  // fixed at 20 devices with quota revision 0, whereas the free cohort needs a relay limit and a
  // revision above 0.
  auto legacy = [](SignedNetworkSnapshot& s) {
    s.NetworkPolicy = SnapshotRoomNetworkPolicy{
        .PolicyVersion = 1, .Cohort = "LEGACY", .DeviceLimit = 20, .EntitlementSource = "LEGACY", .QuotaRevision = 0};
  };
  // Relay, active relay and epoch go together. The admissions are adjusted too, since an ACTIVE
  // one of epoch 11 cannot stand beside a snapshot epoch of 0.
  auto noRelay = [](SignedNetworkSnapshot& s) {
    s.Relays.clear();
    s.ActiveRelayID.clear();
    s.ScheduleEpoch = 0;
    s.PeerAdmissions.pop_back();
    s.PeerAdmissions[0].State = "RELEASED";
  };
  // The explicit reference return type matters: without it the lambda would return a copy and the
  // cases would bend that instead of the snapshot.
  auto a0 = [](SignedNetworkSnapshot& s) -> SnapshotRelayAdmission& { return s.PeerAdmissions[0]; };
  runContentCases({
      {"schema 1 with a schedule epoch", 1, [](auto& s) { s.ScheduleEpoch = 1; }, "policy"},
      {"schema 1 with a session generation", 1, [](auto& s) { s.SessionGeneration = 1; }, "policy"},
      {"schema 2 without policy", 2, [](auto& s) { s.NetworkPolicy.reset(); }, "policy"},
      {"session generation 0", 2, [](auto& s) { s.SessionGeneration = 0; }, "policy"},
      {"schedule epoch beyond int64", 2, [](auto& s) { s.ScheduleEpoch = std::uint64_t{1} << 63; }, "policy"},
      {"legacy cohort", 2, legacy, ""},
      {"legacy cohort with a relay limit", 2,
       [&](auto& s) {
         legacy(s);
         // The limit is optional and its presence is what counts, so even a limit of 0 is refused
         // for the legacy cohort.
         s.NetworkPolicy->OfficialRelayLimitBPS = 0;
       },
       "policy"},
      {"legacy cohort of 19", 2,
       [&](auto& s) {
         legacy(s);
         s.NetworkPolicy->DeviceLimit = 19;
       },
       "policy"},
      {"free cohort of 4", 2, [](auto& s) { s.NetworkPolicy->DeviceLimit = 4; }, "policy"},
      {"free cohort without a relay limit", 2, [](auto& s) { s.NetworkPolicy->OfficialRelayLimitBPS.reset(); },
       "policy"},
      {"free cohort quota revision 0", 2, [](auto& s) { s.NetworkPolicy->QuotaRevision = 0; }, "policy"},
      {"unknown cohort", 2, [](auto& s) { s.NetworkPolicy->Cohort = "PRO_V1"; }, "policy"},
      {"no relay, no active relay, epoch 0", 2, noRelay, ""},
      {"relay with epoch 0", 2,
       [&](auto& s) {
         noRelay(s);
         s.Relays = validSnapshot(2).Relays;
       },
       "policy"},
      {"active relay is another", 2, [](auto& s) { s.ActiveRelayID = "40000000-0000-4000-8000-000000000009"; },
       "policy"},
      {"two relays", 2,
       [](auto& s) {
         auto r = s.Relays[0];
         // The larger ID at equal priority keeps the relays sorted, so the case passes the order
         // rule and reaches the policy rule on the number of relays.
         r.RelayID = "40000000-0000-4000-8000-000000000002";
         s.Relays.push_back(r);
       },
       "policy"},
      {"admission for a device that is no peer", 2,
       [&](auto& s) { a0(s).PeerID = "20000000-0000-4000-8000-000000000009"; }, "policy"},
      {"admission for the target itself", 2, [&](auto& s) { a0(s).PeerID = kTarget; }, "policy"},
      {"admissions out of order", 2, [](auto& s) { std::swap(s.PeerAdmissions[0], s.PeerAdmissions[1]); }, "policy"},
      {"admission ID reused", 2, [](auto& s) { s.PeerAdmissions[1].AdmissionID = s.PeerAdmissions[0].AdmissionID; },
       "policy"},
      {"resource version 0", 2, [&](auto& s) { a0(s).ResourceVersion = 0; }, "policy"},
      {"active admission outliving the snapshot", 2, [&](auto& s) { *a0(s).ExpiresAt += 1ms; }, "policy"},
      {"active admission of another epoch", 2, [&](auto& s) { a0(s).ScheduleEpoch = 10; }, "policy"},
      {"active admission without expiry", 2, [&](auto& s) { a0(s).ExpiresAt.reset(); }, "policy"},
      {"active admission with a reason", 2, [&](auto& s) { a0(s).Reason = "PEER_OFFLINE"; }, "policy"},
      {"active admission policy revision 0", 2, [&](auto& s) { a0(s).PolicyRevision = 0; }, "policy"},
      {"denied without reason", 2, [](auto& s) { s.PeerAdmissions[1].Reason.clear(); }, "policy"},
      {"denied for an unlisted reason", 2, [](auto& s) { s.PeerAdmissions[1].Reason = "BUSY"; }, "policy"},
      {"preparing with a reason", 2,
       [](auto& s) { s.PeerAdmissions[1].State = "PREPARING"; }, "policy"},
      {"revoked needs nothing more", 2, [](auto& s) { s.PeerAdmissions[1].State = "REVOKED"; }, ""},
      {"unknown state", 2, [](auto& s) { s.PeerAdmissions[1].State = "ADMITTED"; }, "policy"},
      {"relay ID not a UUID", 2,
       [](auto& s) {
         // The fixture's denied admission has no RelayID. Once one is given it has to be a UUID,
         // even though this admission is not active.
         s.PeerAdmissions[1].State = "EXPIRED";
         s.PeerAdmissions[1].RelayID = "relay-tokyo-1";
       },
       "policy"},
  });
}

TEST(ValidateSnapshotNetwork, STUNServers) {
  // IDs must strictly ascend and not be nil, ports must be in range, and no endpoint may appear
  // twice with the same port. The same endpoint on another port is allowed.
  const std::string order = "STUN server identity, order or port is invalid";
  auto domain = [](std::string name) {
    // The name is captured by value because the returned lambda runs after this parameter is gone.
    return [name](SignedNetworkSnapshot& s) { s.STUNServers[1].Endpoint = name; };
  };
  runContentCases({
      {"five servers", 1,
       [](auto& s) {
         // Adds IDs 3 to 5 to the fixture's two servers, in ascending order and with distinct
         // endpoints, so the count of five is what is refused.
         for (int i = 3; i <= 5; ++i) {
           s.STUNServers.push_back({.STUNServerID = "60000000-0000-4000-8000-00000000000" + std::to_string(i),
                                    .EndpointKind = "DOMAIN",
                                    .Endpoint = "stun" + std::to_string(i) + ".example.net",
                                    .UDPPort = 3478});
         }
       },
       "too many STUN servers"},
      {"nil ID", 1, [](auto& s) { s.STUNServers[0].STUNServerID = "00000000-0000-0000-0000-000000000000"; }, order},
      {"IDs descending", 1, [](auto& s) { std::swap(s.STUNServers[0], s.STUNServers[1]); }, order},
      {"port 0", 1, [](auto& s) { s.STUNServers[0].UDPPort = 0; }, order},
      {"same endpoint and port twice", 1,
       [](auto& s) {
         s.STUNServers[1].EndpointKind = "IPV4";
         s.STUNServers[1].Endpoint = "93.184.216.34";
       },
       order},
      {"same endpoint on another port", 1,
       [](auto& s) {
         s.STUNServers[1].EndpointKind = "IPV4";
         s.STUNServers[1].Endpoint = "93.184.216.34";
         // The previous case with the port changed from 3478 to 3479, which is enough to make the
         // pair of endpoint and port unique.
         s.STUNServers[1].UDPPort = 3479;
       },
       ""},
      {"loopback", 1, [](auto& s) { s.STUNServers[0].Endpoint = "127.0.0.1"; }, "STUN IPv4 endpoint is not public"},
      {"private", 1, [](auto& s) { s.STUNServers[0].Endpoint = "192.168.1.1"; }, "STUN IPv4 endpoint is not public"},
      {"public address as a domain", 1, domain("93.184.216.35"), "STUN domain endpoint is invalid"},
      {"upper-case domain", 1, domain("Stun.example.net"), "STUN domain endpoint is invalid"},
      {"trailing dot", 1, domain("stun.example.net."), "STUN domain endpoint is invalid"},
      {"no dot", 1, domain("localhost"), "STUN domain endpoint is invalid"},
      {"unknown kind", 1, [](auto& s) { s.STUNServers[1].EndpointKind = "IPV6"; }, "STUN endpoint kind is invalid"},
  });
}

// A label may have 63 characters but not 64, and a hyphen may stand inside it but not at either
// end. Text that reads as an IPv4 address is no domain, so an address cannot avoid the public
// address rule by being listed as a domain.
TEST(ValidSnapshotDomain, Labels) {
  const std::string label63(63, 'a');
  struct Case {
    std::string name;
    bool ok;
  };
  const std::vector<Case> cases = {
      {"stun.example.net", true},
      {"a-1.b2", true},
      {label63 + ".net", true},
      {label63 + "a.net", false},
      {"-stun.example.net", false},
      {"stun-.example.net", false},
      {"stun..example.net", false},
      {".example.net", false},
      {"stun_1.example.net", false},
      {"1.2.3.4", false},
      {std::string(250, 'a') + ".net", false},  // 254 bytes
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(validSnapshotDomain(c.name), c.ok) << c.name;
}

TEST(SignedNetworkSnapshot, PolicyTime) {
  auto s = validSnapshot(2);
  // Without a recorded server time and receipt time the policy clock stays at IssuedAt, whatever
  // local time is passed in.
  EXPECT_EQ(s.policyTime(kNoon + 1h), s.IssuedAt);

  s.policyServerTime = kNoon + 1s;
  s.policyReceivedAt = kNoon + 10min;
  // The clock is the server time plus the local time elapsed since receipt: 12:00:01 + 2.5s =
  // 12:00:03.5. The ten-minute offset of the local clock cancels out.
  EXPECT_EQ(s.policyTime(kNoon + 10min + 2500ms), snap(kNoon + 3500ms));
  // A local clock set back since receipt does not move the policy clock back.
  EXPECT_EQ(s.policyTime(kNoon), snap(kNoon + 1s));
}

TEST(SignedNetworkSnapshot, RelayAllowedPeer) {
  auto s = validSnapshot(2);
  // Expiry is exclusive, so the last millisecond before ExpiresAt is still allowed and ExpiresAt
  // itself is not.
  const SnapshotTime before = s.ExpiresAt - 1ms;
  EXPECT_TRUE(s.relayAllowedPeer("DEVICE", kPeerA, before));
  EXPECT_FALSE(s.relayAllowedPeer("DEVICE", kPeerA, s.ExpiresAt));
  EXPECT_FALSE(s.relayAllowedPeer("GAME_HOST", kHost, before));  // denied
  EXPECT_FALSE(s.relayAllowedPeer("DEVICE", kPeerB, before));    // no admission
  EXPECT_FALSE(s.relayAllowedPeer("GAME_HOST", kPeerA, before));  // kind must match

  // The first admission of a peer decides, even when a later one is active.
  auto active = s.PeerAdmissions[0];
  // The revoked entry stays first and its active copy goes to the end. The lookup must not
  // continue past the first entry that matches, or a revocation could be undone by a later one.
  s.PeerAdmissions[0].State = "REVOKED";
  s.PeerAdmissions.push_back(active);
  EXPECT_FALSE(s.relayAllowedPeer("DEVICE", kPeerA, before));

  s = validSnapshot(2);
  // Epoch 10 no longer matches the snapshot's 11, so an admission from an earlier schedule gives
  // no permission even though its state is still ACTIVE.
  s.PeerAdmissions[0].ScheduleEpoch = 10;
  EXPECT_FALSE(s.relayAllowedPeer("DEVICE", kPeerA, before));
  s = validSnapshot(2);
  // The admission names kRelay, so permission for one relay does not carry over to another that
  // has become active.
  s.ActiveRelayID = "40000000-0000-4000-8000-000000000009";
  EXPECT_FALSE(s.relayAllowedPeer("DEVICE", kPeerA, before));

  // Schema 1 has no admissions to consult, so the peer is allowed, and this call does not look at
  // the snapshot's expiry either. A caller that cares about expiry has to check it separately.
  auto s1 = validSnapshot(1);
  EXPECT_TRUE(s1.relayAllowedPeer("DEVICE", kPeerB, s1.ExpiresAt + 1h));
}

}  // namespace
}  // namespace qb::desktop::service
