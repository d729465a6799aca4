// Ed25519 keys, signatures and checks made by the openssl command-line tool,
// independently of the service's own code, so tests can check both sides of
// a signed format against a second implementation.
//
//   qb::test::CliEd25519Key key;                      // openssl genpkey
//   auto sig = key.Sign(message);                     // openssl pkeyutl -sign -rawin
//   EXPECT_TRUE(qb::test::CliEd25519Verify(key.PublicKey(), message, sig));
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qb::test {

class CliEd25519Key {
 public:
  // Generates a fresh key. Throws std::runtime_error when openssl fails,
  // failing the test.
  CliEd25519Key();

  const std::array<std::uint8_t, 32>& Seed() const { return seed_; }
  const std::array<std::uint8_t, 32>& PublicKey() const { return public_; }
  // The 64-byte form seed || public key.
  std::vector<std::uint8_t> SeedAndPublic() const;

  // The 64-byte signature of message.
  std::vector<std::uint8_t> Sign(std::span<const std::uint8_t> message) const;

 private:
  TempDir dir_;
  std::array<std::uint8_t, 32> seed_{};
  std::array<std::uint8_t, 32> public_{};
};

// One key for the whole test program, made on first use, for fixtures that
// need a valid signer but not a signer of their own: generating a key costs
// three openssl runs, which per test add up. A test that needs a key no other
// test knows (a wrong or a second signer) makes its own CliEd25519Key.
const CliEd25519Key& SharedCliEd25519Key();

// True when openssl accepts signature over message under the raw 32-byte
// public key.
bool CliEd25519Verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
                      std::span<const std::uint8_t> signature);

}  // namespace qb::test
