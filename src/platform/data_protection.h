// Machine-scope protection of small secrets at rest: a blob sealed here opens
// only on this machine, for any process of the service's account. A 32-byte
// sealing key, made once and kept mode 0600 in a protected folder, seals each secret
// with ChaCha20-Poly1305; the caller's optional entropy is bound as associated
// data, so a blob opens only with the same entropy on the machine that sealed
// it, and any change to the blob is refused rather than decoded.
//
//   auto dp = QB_TRY(platform::MachineDataProtection::Open(root + "/protection"));
//   Bytes blob = QB_TRY(dp->Protect(plaintext, entropy));
//   crypto::SecretBytes back = QB_TRY(dp->Unprotect(blob, entropy));
//
// Blob layout: one version byte (1), a 12-byte random nonce, then the
// ciphertext with its 16-byte tag. The version byte is authenticated too.
#pragma once

#include <memory>
#include <string>

#include "base/crypto/secret.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"

namespace qb::platform {

// The blob does not open: another entropy, another machine key, or altered
// bytes. Which of these is not told.
inline const Error ErrUnprotectFailed = Error::New("protected data does not open with this key and entropy");
// Too short to be a blob, or a version this program does not know.
inline const Error ErrProtectedDataFormat = Error::New("protected data has an unknown format");
// The key file exists but does not hold a key.
inline const Error ErrMachineKeyInvalid = Error::New("machine sealing key file is invalid");

inline constexpr const char* kMachineKeyFileName = "machine.key";

class MachineDataProtection {
 public:
  // Loads the machine key from `folder`, creating the folder (protected) and
  // the key on first use. Two processes starting at once agree on one key:
  // the key is published only by a rename that refuses to replace, and the
  // loser reads the winner's key.
  static Result<std::shared_ptr<const MachineDataProtection>> Open(const std::string& folder);

  // Thread-safe: the key is only read.
  Result<encoding::Bytes> Protect(encoding::ByteView plaintext, encoding::ByteView entropy) const;
  Result<crypto::SecretBytes> Unprotect(encoding::ByteView blob, encoding::ByteView entropy) const;

  explicit MachineDataProtection(crypto::SecretBytes key) : key_(std::move(key)) {}

 private:
  crypto::SecretBytes key_;
};

}  // namespace qb::platform
