/*
 * Seals secrets and keeps each one in its own file in a protected folder. A save has the protector
 * seal the bytes, writes them to a temporary file beside the target and renames that over it; a
 * load reads the file back and has the protector unseal it. Identifiers are checked before they
 * become file names. The store holds its folder twice, as an open handle for file operations and
 * as a path for the platform call that needs one. The factory functions at the end create the
 * folder before they open that handle.
 */
#include "desktop/service/secrets/secret_store.h"

#include <array>
#include <cstdint>
#include <filesystem>

#include "base/crypto/random.h"
#include "base/encoding/hex.h"
#include "platform/data_protection.h"
#include "platform/protected_folder.h"

namespace qb::desktop::service {
namespace {

// Save and Load give this one error for a bad identifier and for an empty purpose alike; path and
// Delete take only an identifier and name it in theirs.
const Error errMetadataInvalid = Error::New("device secret metadata is invalid");
const Error errIdentifierInvalid = Error::New("device secret identifier is invalid");
const Error errProtectorArguments = Error::New("sealed secret input and purpose are required");

// Fixed for as long as stored secrets are to be read: it is part of every
// secret's protection.
constexpr std::string_view kEntropyPrefix = "QuillBrook:";
// Stops the build when an edit changes the length. A different text of 11 characters would still
// compile, yet secrets sealed earlier would no longer unseal.
static_assert(kEntropyPrefix.size() == 11);

// Bounds the search for a free temporary name in Save, so that it cannot loop forever.
constexpr int kTempAttempts = 16;

constexpr std::string_view kSecretSuffix = ".bin";

// A normalised path keeps its trailing slash as an empty last part, so "/data/secrets/" becomes
// "/data/secrets" here. Without that, parent_path would give the folder itself and the sealing
// key's folder would land inside it. Only the text is worked on; symbolic links are not resolved.
std::string cleanFolder(const std::string& folder) {
  std::filesystem::path p = std::filesystem::path(folder).lexically_normal();
  if (p.filename().empty() && p.has_parent_path()) p = p.parent_path();
  return p.string();
}

// The purpose follows the prefix directly, as in "QuillBrook:device-auth-ed25519". The prefix has
// a fixed length, so two different purposes cannot give the same bytes.
encoding::Bytes entropyFor(std::string_view purpose) {
  encoding::Bytes e(kEntropyPrefix.begin(), kEntropyPrefix.end());
  e.insert(e.end(), purpose.begin(), purpose.end());
  return e;
}

// As os.CreateTemp names its files: the pattern's star becomes random digits.
Result<std::string> tempName(std::string_view identifier) {
  // The four bytes form one big-endian number: 0, 0, 1, 2 gives 258 and a name ending in
  // "-258.tmp". The ending keeps it apart from stored secrets.
  std::array<std::uint8_t, 4> r{};
  QB_CHECK(crypto::SystemRandom().Fill(r));
  std::uint32_t n = (std::uint32_t{r[0]} << 24) | (std::uint32_t{r[1]} << 16) | (std::uint32_t{r[2]} << 8) | r[3];
  return std::string(identifier) + "-" + std::to_string(n) + ".tmp";
}

}  // namespace

// Neither a slash nor a dot can pass, which is what lets the identifier serve as a file name.
// Upper case is refused too, so a secret has one spelling only.
bool validSecretIdentifier(std::string_view identifier) {
  return identifier.size() == 32 && encoding::IsLowerHex(identifier);
}

MachineKeyProtector::MachineKeyProtector(std::shared_ptr<const platform::MachineDataProtection> protection)
    : protection_(std::move(protection)) {}

Result<encoding::Bytes> MachineKeyProtector::Protect(encoding::ByteView plaintext, std::string_view purpose) {
  // An empty purpose would leave the bare prefix as entropy and so bind the secret to no use in
  // particular.
  if (plaintext.empty() || purpose.empty()) return Fail(errProtectorArguments);
  return protection_->Protect(plaintext, entropyFor(purpose));
}

Result<crypto::SecretBytes> MachineKeyProtector::Unprotect(encoding::ByteView ciphertext,
                                                           std::string_view purpose) {
  if (ciphertext.empty() || purpose.empty()) return Fail(errProtectorArguments);
  return protection_->Unprotect(ciphertext, entropyFor(purpose));
}

// Both arguments must name the same folder: Save creates files through dir and restricts them by a
// path built from directory.
FileSecretStore::FileSecretStore(std::string directory, fs::Dir dir, std::shared_ptr<SecretProtector> protector)
    : directory_(std::move(directory)), dir_(std::move(dir)), protector_(std::move(protector)) {}

// Builds the path from text alone and does not look whether the file exists.
Result<std::string> FileSecretStore::path(std::string_view identifier) const {
  if (!validSecretIdentifier(identifier)) return Fail(errIdentifierInvalid);
  return (std::filesystem::path(directory_) / (std::string(identifier) + std::string(kSecretSuffix))).string();
}

Error FileSecretStore::Save(const Context& ctx, std::string_view identifier, std::string_view purpose,
                            encoding::ByteView plaintext) {
  // The context is looked at once, before any work; one that ends later does not interrupt the
  // save.
  QB_CHECK(ctx.Err());
  if (!validSecretIdentifier(identifier) || purpose.empty() || plaintext.empty()) return errMetadataInvalid;
  // Sealing comes before any file is made, so a failing protector leaves the folder as it was.
  auto ciphertext = protector_->Protect(plaintext, purpose);
  if (!ciphertext) return Errorf("protect device secret: %w", ciphertext.error());

  std::string temp;
  Result<fs::File> file = Fail(Error());
  for (int attempt = 0; attempt < kTempAttempts; ++attempt) {
    auto name = tempName(identifier);
    if (!name) return Errorf("create temporary device secret: %w", name.error());
    temp = *name;
    file = dir_.CreateFile(fs::RelPath::MustParse(temp), platform::kProtectedFileMode);
    // Only a taken name is worth another draw; other failures end the loop at once. After the last
    // collision, file still holds ErrExists and is reported below.
    if (file || !Is(file.error(), fs::ErrExists)) break;
  }
  if (!file) return Errorf("create temporary device secret: %w", file.error());
  const fs::RelPath temp_rel = fs::RelPath::MustParse(temp);

  // From here the temporary file goes whenever Save returns without
  // publishing it.
  auto abandon = [&](Error err) {
    // A temporary file that is already gone counts as removed. Another removal failure is joined
    // to err, so the caller sees both.
    Error removed = dir_.Remove(temp_rel);
    if (Is(removed, fs::ErrNotFound)) removed = {};
    return Join(err, removed);
  };
  // The argument is evaluated first, so the file is closed before abandon removes it.
  auto closeAfter = [&](Error err) { return abandon(Join(err, file->Close())); };

  const std::string temp_path = (std::filesystem::path(directory_) / temp).string();
  // Access is restricted while the file is still empty, before the sealed bytes go in.
  if (Error err = platform::ProtectPath(temp_path); err) {
    return closeAfter(Errorf("restrict temporary device secret: %w", err));
  }
  if (Error err = file->Write(encoding::AsText(*ciphertext)); err) {
    return closeAfter(Errorf("write temporary device secret: %w", err));
  }
  // Must come before the rename: otherwise a power cut could leave the final name on a file whose
  // contents never reached the disk.
  if (Error err = file->Sync(); err) return closeAfter(Errorf("flush temporary device secret: %w", err));
  // Close has been called by now, hence abandon and not closeAfter, which would close a second
  // time.
  if (Error err = file->Close(); err) return abandon(Errorf("close temporary device secret: %w", err));

  const fs::RelPath final_rel = fs::RelPath::MustParse(std::string(identifier) + std::string(kSecretSuffix));
  // Up to this step an earlier secret under the same identifier is untouched.
  if (Error err = dir_.Rename(temp_rel, final_rel, fs::RenameMode::Replace); err) {
    return abandon(Errorf("publish device secret: %w", err));
  }
  // The secret is published; flushing the folder only makes the new name
  // survive a power cut, and the old secret stays readable until it does.
  (void)dir_.Sync();
  return {};
}

Result<crypto::SecretBytes> FileSecretStore::Load(const Context& ctx, std::string_view identifier,
                                                  std::string_view purpose) {
  QB_CHECK(ctx.Err());
  if (!validSecretIdentifier(identifier) || purpose.empty()) return Fail(errMetadataInvalid);
  auto data = dir_.ReadFile(fs::RelPath::MustParse(std::string(identifier) + std::string(kSecretSuffix)),
                            kMaxSecretFileBytes);
  // Wrapping with %w keeps the cause matchable, which is how fs::ErrNotFound reaches the caller.
  if (!data) return Fail(Errorf("read device secret: %w", data.error()));
  auto plain = protector_->Unprotect(encoding::AsBytes(*data), purpose);
  if (!plain) return Fail(Errorf("unprotect device secret: %w", plain.error()));
  return std::move(*plain);
}

Error FileSecretStore::Delete(const Context& ctx, std::string_view identifier) {
  QB_CHECK(ctx.Err());
  if (!validSecretIdentifier(identifier)) return errIdentifierInvalid;
  Error err = dir_.Remove(fs::RelPath::MustParse(std::string(identifier) + std::string(kSecretSuffix)));
  // A missing secret counts as deleted, so a repeated Delete succeeds.
  if (!err || Is(err, fs::ErrNotFound)) return {};
  return Errorf("delete device secret: %w", err);
}

Result<std::shared_ptr<FileSecretStore>> NewFileSecretStore(const std::string& folder,
                                                            std::shared_ptr<SecretProtector> protector) {
  if (folder.empty() || !protector) return Fail(Errorf("secret directory and protector are required"));
  const std::string clean = cleanFolder(folder);
  if (Error err = platform::MakeFolders(clean, platform::kProtectedFolderMode); err) {
    return Fail(Errorf("create device secret directory: %w", err));
  }
  auto dir = fs::Dir::Open(clean);
  if (!dir) return Fail(Errorf("create device secret directory: %w", dir.error()));
  return std::make_shared<FileSecretStore>(clean, std::move(*dir), std::move(protector));
}

Result<std::shared_ptr<FileSecretStore>> NewMachineSealedSecretStore(const std::string& folder) {
  const std::string clean = cleanFolder(folder);
  if (Error err = platform::MakeFolders(clean, platform::kProtectedFolderMode); err) {
    return Fail(Errorf("create device secret directory: %w", err));
  }
  // The folder admits only the service's own account: here, owner-only for
  // the user the service runs as. Applied at every start, so a loosened
  // folder is tightened again.
  if (Error err = platform::ProtectPath(clean); err) return Fail(Errorf("apply device secret ACL: %w", err));
  // For "/data/secrets" the key goes to "/data/protection", so the secrets folder holds nothing
  // but secrets.
  const std::string key_folder = (std::filesystem::path(clean).parent_path() / "protection").string();
  auto protection = platform::MachineDataProtection::Open(key_folder);
  if (!protection) return Fail(Errorf("open machine sealing key: %w", protection.error()));
  return NewFileSecretStore(clean, std::make_shared<MachineKeyProtector>(std::move(*protection)));
}

}  // namespace qb::desktop::service
