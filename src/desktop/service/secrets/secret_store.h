// The secret store: the service's private keys at rest, one file per secret
// in the `secrets` folder of the data root, each protected in machine scope
// and bound to a purpose, in a folder only the service's account can reach.
//
//   auto store = QB_TRY(service::NewMachineSealedSecretStore(root + "/secrets"));
//   QB_CHECK(store->Save(ctx, id, "device-auth-ed25519", key));
//   crypto::SecretBytes key = QB_TRY(store->Load(ctx, id, "device-auth-ed25519"));
//
// Identifiers are 32 lower-case hexadecimal characters drawn by the caller
// from random bytes; the identifier alone names the file. A missing secret
// fails Load with an error that matches fs::ErrNotFound, so callers can tell
// it from a damaged one.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/crypto/secret.h"
#include "base/encoding/bytes.h"
#include "base/error/error.h"
#include "base/fs/fs.h"

namespace qb::platform {
class MachineDataProtection;
}

namespace qb::desktop::service {

inline constexpr std::string_view secretIdentifierPattern = "^[a-f0-9]{32}$";
// Secrets are keys of a few dozen bytes; a far larger file is not one of ours.
inline constexpr std::uint64_t kMaxSecretFileBytes = 1 << 20;

// Saves and loads secrets by identifier; safe to call from any thread.
class SecretStore {
 public:
  virtual ~SecretStore() = default;
  virtual Error Delete(const Context& ctx, std::string_view identifier) = 0;
  virtual Result<crypto::SecretBytes> Load(const Context& ctx, std::string_view identifier,
                                           std::string_view purpose) = 0;
  virtual Error Save(const Context& ctx, std::string_view identifier, std::string_view purpose,
                     encoding::ByteView plaintext) = 0;
};

// Turns a secret into its stored form and back; the purpose is part of the
// protection, so another purpose does not unprotect.
class SecretProtector {
 public:
  virtual ~SecretProtector() = default;
  virtual Result<encoding::Bytes> Protect(encoding::ByteView plaintext, std::string_view purpose) = 0;
  virtual Result<crypto::SecretBytes> Unprotect(encoding::ByteView ciphertext, std::string_view purpose) = 0;
};

// True for an identifier of the store's form (secretIdentifierPattern).
bool validSecretIdentifier(std::string_view identifier);

// The service's machine-scope protector: the machine's sealing key and
// ChaCha20-Poly1305, bound to the purpose (see platform/data_protection.h).
class MachineKeyProtector final : public SecretProtector {
 public:
  explicit MachineKeyProtector(std::shared_ptr<const platform::MachineDataProtection> protection);
  Result<encoding::Bytes> Protect(encoding::ByteView plaintext, std::string_view purpose) override;
  Result<crypto::SecretBytes> Unprotect(encoding::ByteView ciphertext, std::string_view purpose) override;

 private:
  std::shared_ptr<const platform::MachineDataProtection> protection_;
};

// The file store: `<identifier>.bin` holds the protector's output and
// nothing else. Save publishes by renaming a finished temporary file
// (`<identifier>-<digits>.tmp`), so a reader sees the old secret or the new
// one, never part of one.
class FileSecretStore final : public SecretStore {
 public:
  FileSecretStore(std::string directory, fs::Dir dir, std::shared_ptr<SecretProtector> protector);

  Error Delete(const Context& ctx, std::string_view identifier) override;
  Result<crypto::SecretBytes> Load(const Context& ctx, std::string_view identifier,
                                   std::string_view purpose) override;
  Error Save(const Context& ctx, std::string_view identifier, std::string_view purpose,
             encoding::ByteView plaintext) override;

  // The file of an identifier; "device secret identifier is invalid" for
  // an identifier not of the store's form.
  Result<std::string> path(std::string_view identifier) const;
  const std::string& directory() const { return directory_; }

 private:
  std::string directory_;
  fs::Dir dir_;
  std::shared_ptr<SecretProtector> protector_;
};

// The service's store over `folder` (the data root's `secrets`): creates the
// folder and protects it (again at every start, so a loosened folder is
// repaired), and protects secrets with the machine's sealing key, kept in
// the `protection` folder beside it.
Result<std::shared_ptr<FileSecretStore>> NewMachineSealedSecretStore(const std::string& folder);

// A store over any protector.
Result<std::shared_ptr<FileSecretStore>> NewFileSecretStore(const std::string& folder,
                                                            std::shared_ptr<SecretProtector> protector);

}  // namespace qb::desktop::service
