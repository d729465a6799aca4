// Fixtures of the configuration tests: envelopes sealed with real HPKE to a
// generated host key, beside the shared journal fixture.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "base/crypto/hpke.h"
#include "base/crypto/sha256.h"
#include "base/crypto/x25519.h"
#include "gamehost/nodestate/command/command.h"
#include "gamehost/nodestate/config/secrets.h"
#include "support/gamehost/journal_fixture.h"

namespace qb::gamehost::fixtures {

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

}  // namespace qb::gamehost::fixtures
