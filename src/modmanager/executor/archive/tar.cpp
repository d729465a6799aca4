// The tar walk over one gzip member. Every header block is looked at before
// the tar header parser sees it: only plain files and directories, at most one
// long-name or extended header per entry, no links, no sparse files. Padding,
// the trailer and what follows it must be zero, and nothing may follow the
// gzip member.
#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "base/archive/archive.h"
#include "modmanager/executor/archive/internal.h"

namespace qb::modmanager::executor::modarchive {

namespace {

constexpr std::size_t kBlock = 512;
constexpr std::int64_t kMaxTarMetadata = 64ll << 20;
constexpr std::uint64_t kMaxExtendedHeader = 16384;

bool allZero(std::span<const std::byte> b) {
  return std::all_of(b.begin(), b.end(), [](std::byte x) { return x == std::byte{0}; });
}

// Reads the whole buffer from the metadata reader; anything less is a
// conflict.
Error readBlock(ports::Reader& meta, std::span<std::byte> buffer) {
  auto n = readFull(meta, buffer);
  if (!n || *n != buffer.size()) return conflict();
  return {};
}

// The size field of a long-name or extended header: octal, at most 32 bits,
// spaces and NULs trimmed from both ends.
std::optional<std::uint64_t> extendedSize(const std::byte* field) {
  std::string_view s(reinterpret_cast<const char*>(field), 12);
  auto trim = [](char c) { return c == ' ' || c == '\0'; };
  while (!s.empty() && trim(s.front())) s.remove_prefix(1);
  while (!s.empty() && trim(s.back())) s.remove_suffix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '7') return std::nullopt;
    v = v * 8 + static_cast<std::uint64_t>(c - '0');
    if (v > 0xFFFFFFFFull) return std::nullopt;
  }
  return v;
}

struct tarHeader {
  std::string name;
  std::int64_t size = 0;
  bool directory = false;
};

Result<tarHeader> tarEntry(const std::byte* first, ports::Reader& meta) {
  std::vector<std::byte> bytes(first, first + kBlock);
  char type = static_cast<char>(first[156]);
  if (type == 'L' || type == 'x') {
    auto size = extendedSize(first + 124);
    if (!size || *size < 1 || *size > kMaxExtendedHeader) return Fail(conflict());
    std::size_t padded = (static_cast<std::size_t>(*size) + kBlock - 1) / kBlock * kBlock;
    std::vector<std::byte> payload(padded);
    QB_CHECK(readBlock(meta, payload));
    std::string_view text(reinterpret_cast<const char*>(payload.data()), static_cast<std::size_t>(*size));
    if (text.find(" GNU.sparse.") != std::string_view::npos) return Fail(conflict());
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    std::byte header[kBlock];
    QB_CHECK(readBlock(meta, header));
    bytes.insert(bytes.end(), header, header + kBlock);
  }
  const std::byte* header = bytes.data() + bytes.size() - kBlock;
  char own = static_cast<char>(header[156]);
  if (own != '\0' && own != '0' && own != '5') return Fail(conflict());
  // The link name field must be empty whatever the type says.
  if (header[157] != std::byte{0}) return Fail(conflict());

  auto reader = ::qb::archive::Reader::OpenMemory(std::span<const std::byte>(bytes), ::qb::archive::Format::kTar);
  if (!reader) return Fail(conflict());
  auto entry = reader->Next();
  if (!entry || !*entry) return Fail(conflict());
  const ::qb::archive::Entry& e = **entry;
  if (!e.link_target.empty()) return Fail(conflict());
  if (!e.size || *e.size > static_cast<std::uint64_t>(INT64_MAX)) return Fail(conflict());

  tarHeader out;
  out.name = e.name;
  out.size = static_cast<std::int64_t>(*e.size);
  out.directory = own == '5' || (own == '\0' && !out.name.empty() && out.name.back() == '/');
  return out;
}

}  // namespace

Error scanner::tarGzip(checkedSource& source) {
  sectionReader section(source, 0, source.size());
  std::byte buffered[4096];
  inflateReader gz(section, buffered);
  QB_CHECK(gz.open());
  limitedReader meta(gz, kMaxTarMetadata);

  auto finishTar = [&]() -> Error {
    std::byte block[kBlock];
    QB_CHECK(readBlock(meta, block));
    if (!allZero(block)) return conflict();
    for (;;) {
      if (Error err = ctx.Err()) return err;
      auto n = meta.Read(block);
      if (!n) return Is(n.error(), ports::ErrEndOfStream) ? Error() : conflict();
      if (*n == 0 || !allZero(std::span(block, *n)) || meta.left() == 0) return conflict();
    }
  };

  auto entries = [&]() -> Error {
    std::byte block[kBlock];
    for (;;) {
      if (Error err = ctx.Err()) return err;
      QB_CHECK(readBlock(meta, block));
      if (allZero(block)) return finishTar();
      tarHeader h = QB_TRY(tarEntry(block, meta));
      if (h.directory) {
        if (h.size != 0) return conflict();
        QB_CHECK(record(h.name, true));
      } else {
        limitedReader data(gz, h.size);
        QB_CHECK(file(h.name, h.size, data));
      }
      std::size_t pad = (kBlock - static_cast<std::size_t>(h.size % static_cast<std::int64_t>(kBlock))) % kBlock;
      if (pad > 0) {
        QB_CHECK(readBlock(meta, std::span(block, pad)));
        if (!allZero(std::span(block, pad))) return conflict();
      }
    }
  };

  QB_CHECK(entries());
  return gz.restIsEmpty() ? Error() : conflict();
}

}  // namespace qb::modmanager::executor::modarchive
