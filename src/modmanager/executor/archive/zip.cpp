// The ZIP walk. The end records and the central directory are checked
// structurally, and every entry is checked, before any entry data is read:
// a hostile archive is refused on its shape, not after it has been expanded.
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "modmanager/executor/archive/internal.h"

namespace qb::modmanager::executor::archive {

namespace {

constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kZip64LocatorSig = 0x07064b50;
constexpr std::uint32_t kZip64EndSig = 0x06064b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint64_t kEndRecordBytes = 22;
constexpr std::uint64_t kMaxTail = kEndRecordBytes + 65535;
constexpr std::uint64_t kMaxDirectoryBytes = 64ull << 20;

struct zipDirectoryInfo {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t count = 0;
};

// One central directory record, sizes and offset resolved through the ZIP64
// extra where the 32-bit fields say so.
struct zipRecord {
  std::string name;
  std::uint16_t madeBy = 0;
  std::uint16_t flags = 0;
  std::uint16_t method = 0;
  std::uint32_t crc = 0;
  std::uint64_t compressed = 0;
  std::uint64_t uncompressed = 0;
  std::uint64_t headerOffset = 0;
  std::uint32_t external = 0;
  std::vector<std::byte> extra;
  bool directory = false;
  std::uint64_t dataStart = 0;
};

struct dataRange {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

std::optional<zipDirectoryInfo> zip64Directory(checkedSource& source, std::uint64_t endOffset,
                                               std::uint64_t* recordOffset) {
  if (endOffset < 76) return std::nullopt;
  std::byte loc[20];
  if (source.ReadFull(loc, endOffset - 20)) return std::nullopt;
  if (le32(loc) != kZip64LocatorSig || le32(loc + 4) != 0 || le32(loc + 16) != 1) return std::nullopt;
  std::uint64_t at = le64(loc + 8);
  if (at > endOffset - 76) return std::nullopt;
  std::byte rec[56];
  if (source.ReadFull(rec, at)) return std::nullopt;
  std::uint64_t recSize = le64(rec + 4);
  if (le32(rec) != kZip64EndSig || recSize > UINT64_MAX - 32 || recSize + 32 != endOffset - at) return std::nullopt;
  if (le32(rec + 16) != 0 || le32(rec + 20) != 0 || le64(rec + 24) != le64(rec + 32)) return std::nullopt;
  *recordOffset = at;
  return zipDirectoryInfo{le64(rec + 48), le64(rec + 40), le64(rec + 32)};
}

// Reads and checks every central header; the records fill the directory
// exactly.
Result<std::vector<zipRecord>> readZipDirectory(checkedSource& source, const zipDirectoryInfo& dir) {
  std::vector<zipRecord> out;
  out.reserve(static_cast<std::size_t>(dir.count));
  std::uint64_t pos = dir.offset;
  std::uint64_t end = dir.offset + dir.size;
  for (std::uint64_t i = 0; i < dir.count; ++i) {
    std::byte h[46];
    if (pos > end || end - pos < 46 || source.ReadFull(h, pos)) return Fail(conflict());
    if (le32(h) != kCentralSig || le16(h + 34) != 0) return Fail(conflict());
    std::uint64_t nameLen = le16(h + 28), extraLen = le16(h + 30), commentLen = le16(h + 32);
    std::uint64_t next = pos + 46 + nameLen + extraLen + commentLen;
    if (next > end) return Fail(conflict());
    zipRecord r;
    r.madeBy = le16(h + 4);
    r.flags = le16(h + 8);
    r.method = le16(h + 10);
    r.crc = le32(h + 16);
    r.compressed = le32(h + 20);
    r.uncompressed = le32(h + 24);
    r.external = le32(h + 38);
    r.headerOffset = le32(h + 42);
    std::vector<std::byte> var(nameLen + extraLen);
    if (source.ReadFull(var, pos + 46)) return Fail(conflict());
    r.name.assign(reinterpret_cast<const char*>(var.data()), nameLen);
    r.extra.assign(var.begin() + static_cast<std::ptrdiff_t>(nameLen), var.end());
    out.push_back(std::move(r));
    pos = next;
  }
  if (pos != end) return Fail(conflict());
  return out;
}

Result<zipDirectoryInfo> zipDirectory(checkedSource& source, std::int64_t entryLimit) {
  std::uint64_t size = source.size();
  if (size < kEndRecordBytes) return Fail(conflict());
  std::uint64_t tailLen = std::min(size, kMaxTail);
  std::vector<std::byte> tail(tailLen);
  if (source.ReadFull(tail, size - tailLen)) return Fail(conflict());

  std::optional<std::uint64_t> found;
  for (std::uint64_t i = tailLen - kEndRecordBytes + 1; i-- > 0;) {
    const std::byte* p = tail.data() + i;
    if (le32(p) != kEndSig) continue;
    if (i + kEndRecordBytes + le16(p + 20) > tailLen) continue;
    found = i;
    break;
  }
  if (!found) return Fail(conflict());
  const std::byte* e = tail.data() + *found;
  if (*found + kEndRecordBytes + le16(e + 20) != tailLen) return Fail(conflict());
  if (le16(e + 4) != 0 || le16(e + 6) != 0 || le16(e + 8) != le16(e + 10)) return Fail(conflict());

  std::uint64_t endOffset = size - tailLen + *found;
  zipDirectoryInfo dir{le32(e + 16), le32(e + 12), le16(e + 10)};
  if (dir.count == 0xFFFF || dir.size == 0xFFFF || dir.offset == 0xFFFFFFFF) {
    std::uint64_t recordOffset = 0;
    if (auto z = zip64Directory(source, endOffset, &recordOffset)) {
      dir = *z;
      endOffset = recordOffset;
    } else if (dir.offset == 0xFFFFFFFF) {
      return Fail(conflict());
    }
  }
  if (dir.count < 1 || dir.count > static_cast<std::uint64_t>(entryLimit) || dir.size > kMaxDirectoryBytes ||
      dir.offset > endOffset || endOffset - dir.offset != dir.size) {
    return Fail(conflict());
  }
  return dir;
}

// The ZIP64 extra of a central record supplies the fields whose 32-bit form
// is saturated, in the order uncompressed, compressed, offset.
Error resolveZip64(zipRecord& r) {
  bool needU = r.uncompressed == 0xFFFFFFFF, needC = r.compressed == 0xFFFFFFFF, needO = r.headerOffset == 0xFFFFFFFF;
  if (!needU && !needC && !needO) return {};
  for (std::size_t i = 0; i + 4 <= r.extra.size();) {
    std::uint16_t tag = le16(r.extra.data() + i), len = le16(r.extra.data() + i + 2);
    if (i + 4 + len > r.extra.size()) break;
    if (tag == 0x0001) {
      const std::byte* body = r.extra.data() + i + 4;
      std::size_t k = 0;
      auto take = [&](bool need, std::uint64_t& v) {
        if (!need) return true;
        if (k + 8 > len) return false;
        v = le64(body + k);
        k += 8;
        return true;
      };
      if (!take(needU, r.uncompressed) || !take(needC, r.compressed) || !take(needO, r.headerOffset)) {
        return conflict();
      }
      return {};
    }
    i += 4 + len;
  }
  return conflict();
}

// A record of tag, length and data, filling the extra field exactly; the
// Unix extras that can carry link targets are refused.
bool safeZipExtra(const std::vector<std::byte>& extra) {
  std::size_t i = 0;
  while (i < extra.size()) {
    if (extra.size() - i < 4) return false;
    std::uint16_t tag = le16(extra.data() + i), len = le16(extra.data() + i + 2);
    if (extra.size() - i - 4 < len) return false;
    if (tag == 0x000d || tag == 0x756e) return false;
    i += 4 + len;
  }
  return true;
}

// The entry's type from its central header: regular (false), directory
// (true), or anything else (refused).
std::optional<bool> zipEntryKind(const zipRecord& r) {
  bool directory = false;
  switch (r.madeBy >> 8) {
    case 3:     // Unix
    case 19: {  // macOS
      std::uint32_t type = (r.external >> 16) & S_IFMT;
      if (type == S_IFDIR) {
        directory = true;
      } else if (type != 0 && type != S_IFREG) {
        return std::nullopt;  // link, device, FIFO, socket or an unknown type
      }
      break;
    }
    case 0:   // FAT
    case 11:  // NTFS
    case 14:  // VFAT
      directory = (r.external & 0x10) != 0;
      break;
    default: break;
  }
  if (!r.name.empty() && r.name.back() == '/') directory = true;
  return directory;
}

Error validateZipFiles(checkedSource& source, std::vector<zipRecord>& records, std::uint64_t dirOffset,
                       std::uint64_t ratio) {
  std::vector<dataRange> ranges;
  ranges.reserve(records.size());
  for (zipRecord& r : records) {
    QB_CHECK(resolveZip64(r));
    auto kind = zipEntryKind(r);
    if (!kind) return conflict();
    r.directory = *kind;
    if (r.flags & 0x2041) return conflict();
    if (r.method != 0 && r.method != 8) return conflict();
    if (r.method == 0 && r.compressed != r.uncompressed) return conflict();
    if (r.directory && (r.name.empty() || r.name.back() != '/' || r.compressed != 0 || r.uncompressed != 0 ||
                        r.crc != 0)) {
      return conflict();
    }
    if (!safeZipExtra(r.extra)) return conflict();

    std::byte local[30];
    if (r.headerOffset > dirOffset || source.ReadFull(local, r.headerOffset) || le32(local) != kLocalSig) {
      return conflict();
    }
    std::uint64_t start = r.headerOffset + 30 + le16(local + 26) + le16(local + 28);
    if (start > dirOffset || r.compressed > dirOffset - start) return conflict();
    // uncompressed <= ratio * compressed, without overflow.
    if (r.compressed <= UINT64_MAX / ratio && r.uncompressed > ratio * r.compressed) return conflict();
    r.dataStart = start;
    if (r.compressed > 0) ranges.push_back({start, start + r.compressed});
  }
  std::sort(ranges.begin(), ranges.end(), [](const dataRange& a, const dataRange& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < ranges.size(); ++i) {
    if (ranges[i].start < ranges[i - 1].end) return conflict();
  }
  return {};
}

}  // namespace

Error scanner::zip(checkedSource& source, std::int64_t ratio) {
  zipDirectoryInfo dir = QB_TRY(zipDirectory(source, entriesLeft));
  std::vector<zipRecord> records = QB_TRY(readZipDirectory(source, dir));
  if (records.size() != dir.count) return conflict();
  QB_CHECK(validateZipFiles(source, records, dir.offset, static_cast<std::uint64_t>(ratio)));

  std::vector<std::byte> inflateInput(32768);

  for (const zipRecord& r : records) {
    if (Error err = ctx.Err()) return err;
    if (r.directory) {
      QB_CHECK(record(r.name, true));
      continue;
    }
    if (r.uncompressed > static_cast<std::uint64_t>(bytesLeft)) return conflict();
    sectionReader data(source, r.dataStart, r.dataStart + r.compressed);
    inflateReader inflater(data, inflateReader::Wrapping::Raw, inflateInput);
    ports::Reader* body = &data;
    if (r.method == 8) {
      QB_CHECK(inflater.open());
      body = &inflater;
    }
    uLong crc = crc32(0, nullptr, 0);
    readerFunc checked([&](std::span<std::byte> buffer) -> Result<std::size_t> {
      auto n = body->Read(buffer);
      if (n && *n > 0) crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(*n));
      return n;
    });
    QB_CHECK(file(r.name, static_cast<std::int64_t>(r.uncompressed), checked));
    if (static_cast<std::uint32_t>(crc) != r.crc) return conflict();
  }
  return {};
}

}  // namespace qb::modmanager::executor::archive
