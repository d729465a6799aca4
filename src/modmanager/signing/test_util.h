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
#include "modmanager/domain/instance.h"
#include "modmanager/signing/trust.h"
#include "modmanager/signing/verifier.h"
#include "support/ed25519_cli.h"

namespace qb::modmanager::signing::testutil {

inline Time At(std::string_view text) {
  Result<Time> t = ParseRFC3339(text);
  if (!t) throw std::runtime_error("bad test time");
  return *t;
}

inline domain::Decimal Dec(std::uint64_t v) { return *domain::NewDecimal(v); }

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
  e.BodySHA256 = crypto::Sha256Sum(sent);
  return e;
}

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
  std::function<void()> on_lookup;
  mutable int calls = 0;
  mutable ModTrustQuery last;

  Result<ModTrustRecord> LookupModTrust(const Context&, const ModTrustQuery& query) const override {
    ++calls;
    last = query;
    if (on_lookup) on_lookup();
    if (fail) return Fail(ErrUntrusted);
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
  t->record.TrustRevision = Dec(trust_revision);
  return t;
}

}  // namespace qb::modmanager::signing::testutil

namespace qb::modmanager::signing::testutil {

// Distinct valid identifiers: Id(1), Id(2), ...
inline domain::ID Id(int n) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "01890a5d-ac96-774b-bcce-b302099a%04x", n);
  return domain::ID(std::string(buf));
}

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

}  // namespace qb::modmanager::signing::testutil
