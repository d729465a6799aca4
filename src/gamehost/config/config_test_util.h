// Fixtures of the configuration tests: a real journal in a temporary folder
// and envelopes sealed with real HPKE to a generated host key.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "base/crypto/hpke.h"
#include "base/crypto/sha256.h"
#include "base/crypto/x25519.h"
#include "base/time/clock.h"
#include "gamehost/command/command.h"
#include "gamehost/config/secrets.h"
#include "gamehost/journal/ops_test_util.h"

namespace qb::gamehost::testing {

// Seals value for host, instance and field as the control server does.
inline ConfigSecretEnvelope SealSecret(const crypto::X25519PrivateKey& host_key, std::string_view host,
                                       std::string_view instance, std::string field, std::string_view value,
                                       std::uint64_t key_version = 1, std::uint64_t source_revision = 1) {
  auto aad = ConfigSecretAAD(host, instance, field, key_version, source_revision);
  auto sealed = crypto::HpkeSeal(host_key.PublicKey(), encoding::AsBytes(kSecretEnvelopeTag), aad,
                                 encoding::AsBytes(value));
  EXPECT_TRUE(sealed.has_value());
  ConfigSecretEnvelope e;
  e.FieldID = std::move(field);
  e.HostKeyVersion = key_version;
  e.Enc = sealed->enc;
  e.Ciphertext = sealed->ciphertext;
  e.AADSHA256 = crypto::Sha256Sum(aad);
  e.SourceConfigRevision = source_revision;
  return e;
}

inline crypto::X25519PrivateKey NewHostKey() { return crypto::X25519PrivateKey::Generate().value(); }

class ConfigJournalTest : public ::testing::Test {
 protected:
  void SetUp() override {
    journal_ = OpenTestJournal(dir_, &clock_);
    ASSERT_NE(journal_, nullptr);
  }

  Journal& journal() { return *journal_; }

  // Runs a script with CHECK constraints off, to store rows the schema would refuse.
  void Tamper(const std::string& sql) {
    Error err = journal_->With(Background(), [&](RuntimeStatement& db) -> Error {
      QB_CHECK(db.ExecScript("PRAGMA ignore_check_constraints = ON;"));
      Error e = db.ExecScript(sql);
      QB_CHECK(db.ExecScript("PRAGMA ignore_check_constraints = OFF;"));
      return e;
    });
    ASSERT_FALSE(err) << err.Message();
  }

  template <typename T>
  T Scalar(const std::string& sql) {
    auto v = journal_->With(Background(), [&](RuntimeStatement& db) { return db.QueryOne<T>(sql); });
    EXPECT_TRUE(v.has_value()) << sql << ": " << v.error().Message();
    return v ? *v : T{};
  }

  test::TempDir dir_;
  ManualClock clock_{T0()};
  std::unique_ptr<Journal> journal_;
};

}  // namespace qb::gamehost::testing
