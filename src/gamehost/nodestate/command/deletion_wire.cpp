#include "gamehost/nodestate/command/deletion_wire.h"

#include "base/wire/fields.h"
#include "base/wire/wire.h"
#include "gamehost/nodestate/command/errors.h"
#include "gamehost/nodestate/deletionwire/wire_forms.h"

namespace qb::gamehost {

namespace {

constexpr std::size_t kMaxIntentBytes = 131072;
constexpr std::size_t kMaxDeletionFrameBytes = 262144;
constexpr std::size_t kMaxListedIdentifiers = 2048;
constexpr std::uint64_t kMaxVarint = 9223372036854775807ULL;

Error decodeIntent(encoding::ByteView bytes, InstanceDeletionIntent& out) {
  if (bytes.size() > kMaxIntentBytes) return ErrInvalidCommand;
  out.BackupIDs.emplace();
  out.RetainedDatasetIDs.emplace();
  wire::FieldIterator it(bytes);
  wire::SeenFields seen;
  while (true) {
    auto next = it.Next();
    if (!next) return ErrInvalidCommand;
    if (!*next) break;
    const wire::Field& f = **next;
    if (f.type != wire::WireType::Varint && f.type != wire::WireType::Bytes) return ErrInvalidCommand;
    if (f.number < 1 || f.number > 15) return ErrInvalidCommand;
    if (f.number != 10 && f.number != 11 && seen.Once(f.number)) return ErrInvalidCommand;
    bool varint = f.number == 4 || f.number == 5 || f.number == 6 || f.number == 7 || f.number == 8 || f.number == 12;
    if (varint != (f.type == wire::WireType::Varint)) return ErrInvalidCommand;
    if (varint && f.value > kMaxVarint) return ErrInvalidCommand;
    bool flag = f.value == 1;
    if (f.number >= 5 && f.number <= 8 && f.value > 1) return ErrInvalidCommand;
    std::string text(encoding::AsText(f.bytes));
    switch (f.number) {
      case 1: out.InstanceID = std::move(text); break;
      case 2: out.HostID = std::move(text); break;
      case 3: out.OwnerID = std::move(text); break;
      case 4: out.DeletionRevision = static_cast<std::int64_t>(f.value); break;
      case 5: out.DeleteConfig = flag; break;
      case 6: out.DeleteLiveSave = flag; break;
      case 7: out.DeleteBackups = flag; break;
      case 8: out.DeleteRetained = flag; break;
      case 9: out.RetainedDatasetID = std::move(text); break;
      case 10: out.BackupIDs->push_back(std::move(text)); break;
      case 11: out.RetainedDatasetIDs->push_back(std::move(text)); break;
      case 12:
        if (f.value != 1 && f.value != 2) return ErrInvalidCommand;
        out.DeletionScope = static_cast<std::uint32_t>(f.value);
        break;
      case 13: out.CreationJobID = std::move(text); break;
      case 14: out.StopCreationJobID = std::move(text); break;
      case 15: out.StopInstallCommandID = std::move(text); break;
    }
    if (out.BackupIDs->size() + out.RetainedDatasetIDs->size() > kMaxListedIdentifiers) return ErrInvalidCommand;
  }
  if (out.Validate()) return ErrInvalidCommand;
  return {};
}

}  // namespace

Result<InstanceDeletionIntent> UnmarshalInstanceDeletionIntent(encoding::ByteView bytes) {
  InstanceDeletionIntent intent;
  if (decodeIntent(bytes, intent)) return Fail(ErrInvalidCommand);
  return intent;
}

Result<encoding::Bytes> MarshalInstanceDeletionResult(const InstanceDeletionResult& r) {
  if (r.Validate()) return Fail(ErrInvalidCommand);
  encoding::Bytes out;
  wire::AppendStringField(out, 1, r.InstanceID);
  wire::AppendStringField(out, 2, r.HostID);
  wire::AppendVarintField(out, 3, static_cast<std::uint64_t>(r.DeletionRevision));
  wire::AppendBytesField(out, 4, encoding::ByteView(r.IntentSHA256));
  encoding::Bytes manifest;
  if (r.RetainedManifest) {
    for (const auto& d : r.RetainedManifest->Datasets) {
      encoding::Bytes dataset;
      wire::AppendStringField(dataset, 1, d.DatasetID);
      wire::AppendStringField(dataset, 2, d.FormerInstanceID);
      wire::AppendStringField(dataset, 3, d.HostID);
      wire::AppendStringField(dataset, 4, d.OwnerID);
      for (const auto& flag : d.ContentFlags) wire::AppendStringField(dataset, 5, flag);
      wire::AppendBytesField(dataset, 6, encoding::ByteView(d.NodeReference));
      wire::AppendVarintField(dataset, 7, static_cast<std::uint64_t>(d.SizeBytes));
      wire::AppendBytesField(manifest, 1, encoding::ByteView(dataset));
    }
  }
  wire::AppendBytesField(out, 5, encoding::ByteView(manifest));
  if (r.RootAbsenceEvidence) {
    auto encoded = QB_TRY(deletionwire::MarshalAbsenceEvidence(*r.RootAbsenceEvidence));
    wire::AppendBytesField(out, 7, encoding::ByteView(encoded));
  }
  if (r.DirectOutcome) {
    auto encoded = QB_TRY(deletionwire::MarshalDirectOutcome(*r.DirectOutcome));
    wire::AppendBytesField(out, 8, encoding::ByteView(encoded));
  }
  if (r.DirectoryEvidence) {
    auto encoded = QB_TRY(deletionwire::MarshalEvidence(*r.DirectoryEvidence));
    wire::AppendBytesField(out, 6, encoding::ByteView(encoded));
  }
  if (out.size() > kMaxDeletionFrameBytes) return Fail(ErrInvalidCommand);
  return out;
}

}  // namespace qb::gamehost
