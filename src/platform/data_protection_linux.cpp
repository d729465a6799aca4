/*
 * Seals and opens small secrets with one long-lived key kept in a folder on disk. Open prepares
 * the folder, takes its lock, clears leftovers and then loads or creates the key, in that order,
 * so the lock covers everything done to the key file. The resulting object holds the key in
 * memory, and Protect and Unprotect work from that copy without touching the disk. Both build the
 * associated data through the same helper, which is why a blob opens only with the entropy it was
 * sealed with.
 */
#include "platform/data_protection.h"

#include <sys/file.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <cstdint>

#include "base/crypto/chacha20poly1305.h"
#include "base/crypto/random.h"
#include "base/fs/fs.h"
#include "platform/protected_folder.h"

namespace qb::platform {
namespace {

constexpr std::uint8_t kBlobVersion = 1;
constexpr std::size_t kKeySize = crypto::kChaCha20Poly1305KeySize;
constexpr std::size_t kNonceSize = crypto::kChaCha20Poly1305NonceSize;
constexpr std::size_t kHeaderSize = 1 + kNonceSize;

// The version byte is bound with the caller's entropy, so a blob cannot be
// relabelled as another format.
encoding::Bytes associatedData(encoding::ByteView entropy) {
  encoding::Bytes aad;
  aad.reserve(1 + entropy.size());
  // Entropy AA BB gives 01 AA BB; empty entropy still binds the single byte 01.
  aad.push_back(kBlobVersion);
  aad.insert(aad.end(), entropy.begin(), entropy.end());
  return aad;
}

Result<crypto::SecretBytes> readKey(const fs::Dir& dir, const fs::RelPath& name) {
  // The limit is one byte above the key size, so an overlong file is reported as invalid instead
  // of being cut down to something that looks like a key.
  auto text = dir.ReadFile(name, kKeySize + 1);
  if (!text) {
    if (Is(text.error(), fs::ErrTooLarge)) return Fail(ErrMachineKeyInvalid);
    return Fail(text.error());
  }
  crypto::SecretBytes key(encoding::AsBytes(*text));
  // The file text is a second copy of the key, so it is wiped once the key has been built from it,
  // even when the length check below then fails.
  crypto::Wipe(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(text->data()), text->size()));
  if (key.size() != kKeySize) return Fail(ErrMachineKeyInvalid);
  return key;
}

// A start killed while it stored the key leaves the staging file of that
// write behind. Only Open writes in this folder and it holds the folder's
// lock meanwhile, so under that lock every such file is a leftover.
Error removeStagingLeftovers(const fs::Dir& dir) {
  std::vector<fs::DirEntry> entries = QB_TRY(dir.ReadDir());
  for (const fs::DirEntry& entry : entries) {
    if (!entry.name.starts_with(fs::kTempPrefix) || entry.type != fs::FileType::Regular) continue;
    // A file that is already gone is the wanted result, so ErrNotFound does not stop the start.
    if (Error err = dir.Remove(fs::RelPath::MustParse(entry.name)); err && !Is(err, fs::ErrNotFound)) return err;
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const MachineDataProtection>> MachineDataProtection::Open(const std::string& folder) {
  if (Error err = MakeFolders(folder, kProtectedFolderMode); err) {
    return Fail(Wrap(err, "create machine key folder: %w"));
  }
  if (Error err = ProtectPath(folder); err) return Fail(Wrap(err, "protect machine key folder: %w"));
  fs::Dir dir = QB_TRY(fs::Dir::Open(folder));
  // Starts that open the folder at once take turns; the lock goes with the
  // handle.
  while (::flock(dir.fd(), LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(Errorf("lock machine key folder: %s", std::strerror(errno)));
  }
  if (Error err = removeStagingLeftovers(dir); err) {
    return Fail(Wrap(err, "remove unfinished machine key files: %w"));
  }
  const fs::RelPath name = fs::RelPath::MustParse(kMachineKeyFileName);

  auto key = readKey(dir, name);
  // Only a missing file leads to a new key. An invalid or unreadable one stays an error, because
  // replacing it would leave every blob sealed under the old key impossible to open.
  if (!key && Is(key.error(), fs::ErrNotFound)) {
    crypto::SecretBytes fresh(kKeySize);
    if (Error err = crypto::SystemRandom().Fill(fresh.span()); err) {
      return Fail(Wrap(err, "create machine sealing key: %w"));
    }
    Error err = dir.WriteFile(name, fresh.text(), {.mode = kProtectedFileMode, .no_replace = true});
    if (!err) {
      key = std::move(fresh);
    } else if (Is(err, fs::ErrExists)) {
      key = readKey(dir, name);  // another start published its key first
    } else {
      return Fail(Wrap(err, "store machine sealing key: %w"));
    }
  }
  if (!key) return Fail(Wrap(key.error(), "read machine sealing key: %w"));
  if (Error err = ProtectPath(folder + "/" + kMachineKeyFileName); err) {
    return Fail(Wrap(err, "protect machine sealing key: %w"));
  }
  return std::make_shared<const MachineDataProtection>(std::move(*key));
}

Result<encoding::Bytes> MachineDataProtection::Protect(encoding::ByteView plaintext,
                                                       encoding::ByteView entropy) const {
  std::array<std::uint8_t, kNonceSize> nonce{};
  // Each call needs a fresh nonce: repeating one under the same key breaks the cipher's secrecy
  // and its tag, so a failed fill ends the call.
  QB_CHECK(crypto::SystemRandom().Fill(nonce));
  encoding::Bytes sealed =
      QB_TRY(crypto::ChaCha20Poly1305Seal(key_.view(), nonce, plaintext, associatedData(entropy)));
  encoding::Bytes blob;
  // The blob is 29 bytes longer than the plaintext: 5 bytes of plaintext give 13 of header, 5 of
  // ciphertext and 16 of tag, 34 in all.
  blob.reserve(kHeaderSize + sealed.size());
  blob.push_back(kBlobVersion);
  blob.insert(blob.end(), nonce.begin(), nonce.end());
  blob.insert(blob.end(), sealed.begin(), sealed.end());
  return blob;
}

Result<crypto::SecretBytes> MachineDataProtection::Unprotect(encoding::ByteView blob,
                                                             encoding::ByteView entropy) const {
  // The smallest blob, sealed from empty plaintext, is 13 + 16 = 29 bytes. Testing the size first
  // keeps blob[0] and the subspans below within bounds.
  if (blob.size() < kHeaderSize + crypto::kChaCha20Poly1305TagSize || blob[0] != kBlobVersion) {
    return Fail(ErrProtectedDataFormat);
  }
  auto plain = crypto::ChaCha20Poly1305Open(key_.view(), blob.subspan(1, kNonceSize),
                                            blob.subspan(kHeaderSize), associatedData(entropy));
  if (!plain) {
    if (Is(plain.error(), crypto::ErrOpenFailed)) return Fail(ErrUnprotectFailed);
    return Fail(plain.error());
  }
  return std::move(*plain);
}

}  // namespace qb::platform
