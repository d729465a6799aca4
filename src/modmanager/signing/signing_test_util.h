// Shared pieces of the signing tests: one openssl-made key, envelopes signed
// by the openssl tool over a text the test builds itself, and a trust lookup
// that answers one configured record.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/crypto/sha256.h"
#include "base/time/format.h"
#include "modmanager/signing/canonical_json.h"
#include "modmanager/signing/envelope.h"
#include "modmanager/signing/material.h"
#include "modmanager/signing/plan.h"
#include "modmanager/domain/instance.h"
#include "modmanager/signing/trust.h"
#include "modmanager/signing/verifier.h"
#include "support/ed25519_cli.h"

namespace qb::modmanager::signing::testutil {

// Throws on text that doesn't parse. A bad text in a constant at namespace scope, such as
// kPlanCreated, would end the program before any test runs.
inline Time At(std::string_view text) {
  Result<Time> t = ParseRFC3339(text);
  if (!t) throw std::runtime_error("bad test time");
  return *t;
}

// Takes the result without checking it, so the number must be one that NewDecimal accepts.
inline domain::Decimal Dec(std::uint64_t v) { return *domain::NewDecimal(v); }

// Made on first use and kept for the whole run, so Sign and a trust record built from Key() use
// the same key.
inline const qb::test::CliEd25519Key& Key() {
  static const qb::test::CliEd25519Key key;
  return key;
}
inline const qb::test::CliEd25519Key& OtherKey() {
  static const qb::test::CliEd25519Key key;
  return key;
}

inline constexpr std::string_view kKeyID = "mod-signing-1";

// An envelope of body as sent, signed by openssl over the signed text of
// canonical (the body's canonical form, written out by the test).
inline Envelope SignAs(const qb::test::CliEd25519Key& key, std::string_view purpose, std::string_view key_id,
                       std::string_view sent, std::string_view canonical) {
  // Three lines, each ended by a newline, come before the canonical text, which gets none after
  // it. With purpose and key ID in the text, a signature doesn't carry over to another purpose or
  // key name.
  std::string text = "QuillBrook.ModSignature.V1\n";
  text += purpose;
  text += '\n';
  text += key_id;
  text += '\n';
  text += canonical;
  Envelope e;
  e.Purpose = std::string(purpose);
  e.KeyID = std::string(key_id);
  e.Body = encoding::ToBytes(sent);
  e.Signature = key.Sign(encoding::AsBytes(text));
  // Covers the body as sent while the signature covers the canonical text, so a test can make the
  // two differ and still have a matching digest.
  e.BodySHA256 = crypto::Sha256Sum(sent);
  return e;
}

// For bodies that are sent exactly as they are signed.
inline Envelope Sign(std::string_view purpose, std::string_view canonical) {
  return SignAs(Key(), purpose, kKeyID, canonical, canonical);
}

// Answers every query with the configured record, its Query set to the
// query asked unless keep_query is set.
class FakeTrust final : public ModTrust {
 public:
  ModTrustRecord record;
  bool keep_query = false;
  bool fail = false;
  // Runs before the failure check and before the record is copied, so a hook can still change the
  // answer of the lookup it is called from.
  std::function<void()> on_lookup;
  // Mutable because the lookup is const; failed lookups are counted too.
  mutable int calls = 0;
  mutable ModTrustQuery last;

  Result<ModTrustRecord> LookupModTrust(const Context&, const ModTrustQuery& query) const override {
    ++calls;
    last = query;
    if (on_lookup) on_lookup();
    if (fail) return Fail(ErrUntrusted);
    // Filling in the query on a copy leaves the configured record as the test set it.
    ModTrustRecord r = record;
    if (!keep_query) r.Query = query;
    return r;
  }
};

inline std::shared_ptr<FakeTrust> TrustFor(const qb::test::CliEd25519Key& key, Time not_before, Time not_after,
                                           std::uint64_t minimum_revision = 1, std::uint64_t trust_revision = 5) {
  auto t = std::make_shared<FakeTrust>();
  t->record.PublicKey = encoding::Bytes(key.PublicKey().begin(), key.PublicKey().end());
  t->record.NotBefore = not_before;
  t->record.NotAfter = not_after;
  t->record.MinimumRevision = Dec(minimum_revision);
  // The default is 5, so tests that need another revision pass it themselves.
  t->record.TrustRevision = Dec(trust_revision);
  return t;
}

}  // namespace qb::modmanager::signing::testutil

namespace qb::modmanager::signing::testutil {

// Distinct valid identifiers: Id(1), Id(2), ...
inline domain::ID Id(int n) {
  // The last four hex digits carry n, so Id(10) ends in 000a. From 0 to 65535 the text keeps its
  // 36 characters and sorts in the order of n, which the ascending warnings rely on.
  char buf[40];
  std::snprintf(buf, sizeof buf, "01890a5d-ac96-774b-bcce-b302099a%04x", n);
  return domain::ID(std::string(buf));
}

// A stopped instance with a known build and both permissions. A running process, a missing build
// or no Manage permission makes a plan that uses it invalid.
inline domain::InstanceContext MutableContext() {
  domain::InstanceContext c;
  c.InstanceID = Id(10);
  c.HostID = Id(11);
  c.GameID = "palworld";
  c.RuntimeVariant = "steam";
  c.OS = "windows";
  c.Arch = "amd64";
  c.BuildIdentity = "build-1";
  c.InstanceRevision = Dec(4);
  c.ConfigRevision = Dec(2);
  c.ModGeneration = Dec(9);
  c.OwnerMode = "NEW";
  c.ProcessState = "STOPPED";
  c.Permissions = {true, true};
  return c;
}

// The canonical JSON of a record, or a test failure.
template <class T>
std::string CanonicalOf(const T& record) {
  Result<std::string> text = detail::encodeCanonical(record, kMaxCanonicalBytes);
  if (!text) throw std::runtime_error("record does not encode");
  return *text;
}

// A plan authorization that verifies at kPlanNow, with its parts.
inline const Time kPlanCreated = At("2026-03-01T12:00:00.5Z");
// One minute into the plan's ten, which leaves 540 s. It must stay below kPlanCreated, from which
// it is computed at start-up.
inline const Time kPlanNow = kPlanCreated + std::chrono::seconds(60);

// Returns a new valid plan on each call, free to be changed. The document is deliberately spaced,
// so its canonical form differs from this text.
inline FrozenPlan plan() {
  FrozenPlan p;
  p.ID = Id(1);
  p.AccountID = Id(2);
  p.Grant = {MutableContext(), Dec(3)};
  p.OwnershipRevision = Dec(6);
  p.Revision = Dec(8);
  p.State = "READY";
  p.Action = "INSTALL";
  p.Document.text = R"({ "steps" : [ { "path" : "a<b" } ] })";
  p.WarningIDs = {Id(20), Id(21)};
  p.CreatedAt = kPlanCreated;
  p.ExpiresAt = kPlanCreated + std::chrono::seconds(600);
  return p;
}

inline Scope scope() {
  // Values follow the member order of Scope, with host 11 before instance 10. The account, both
  // revisions, host and instance must equal those in plan(), or PlanAuthorization::validate
  // refuses the pair.
  return Scope{Id(2), Dec(3), Dec(6), Id(11), Id(10), Id(30), Id(31), Dec(1), Dec(17)};
}

inline PlanAuthorization authorization() {
  // ID 1, revision 8 and both times repeat the plan's, so the header's window just fits and moving
  // either end outwards by a second breaks it.
  return PlanAuthorization{Header{Id(1), Dec(8), kPlanCreated, kPlanCreated + std::chrono::seconds(600)}, scope(), plan()};
}

inline RecoveryAuthorization recovery(Duration lifetime = std::chrono::seconds(600)) {
  RecoveryAuthorization r;
  // Assigns the binding part alone; the header is set separately below.
  static_cast<RecoveryBinding&>(r) =
      RecoveryBinding{scope(), Id(1), digest("plan"), digest("journal"), Dec(0), "FAILURE"};
  // ID 31 is the operation in scope(), as a recovery requires. A lifetime above 600 s gives a
  // record that fails validation.
  r.Header = Header{Id(31), Dec(3), kPlanCreated, kPlanCreated + lifetime};
  return r;
}

inline NativeRecoveryAuthorization nativeRecovery(Time issued) {
  NativeRecoveryAuthorization a;
  static_cast<NativeRecoveryBinding&>(a) =
      NativeRecoveryBinding{Id(1), Id(11), Id(10), Id(70), Id(71), Id(72), Id(73), Dec(5), Dec(2), Dec(1), Dec(0),
                            Dec(3), Dec(4), digest("set"), digest("policy"), digest("snapshot"), digest("journal")};
  // The header's ID 70 repeats the fourth value of the binding above.
  a.Header = Header{Id(70), Dec(2), issued, issued + std::chrono::seconds(600)};
  return a;
}

inline AcquisitionAuthorization acquisition(Time issued) {
  AcquisitionAuthorization a;
  // The same values as scope() except the attempt, which is 2.
  a.Binding.Scope = Scope{Id(2), Dec(3), Dec(6), Id(11), Id(10), Id(30), Id(31), Dec(2), Dec(17)};
  a.Binding.SessionRevision = Dec(1);
  a.Binding.Audience = "WINDOWS_SERVICE";
  a.Binding.Target = WorkshopTarget{Id(80), Dec(1), "1623730", "2893451234", Dec(7), ""};
  a.Binding.Actions = {"ANONYMOUS_DOWNLOAD", "USER_HANDOFF"};
  // The shift gives 1,073,741,824 bytes.
  a.Binding.MaximumBytes = Dec(1 << 30);
  a.Binding.MaximumFiles = Dec(1000);
  a.Header = Header{Id(31), Dec(2), issued, issued + std::chrono::seconds(600)};
  return a;
}

}  // namespace qb::modmanager::signing::testutil
