// The ZIP walk, on the archive reader in its strict form. The reader checks
// the end records, every central record and local header, and refuses
// overlapping data when it opens the archive; a first pass over the entries
// then checks their kinds, sizes and declared ratios, so a hostile archive is
// refused on its shape, not after it has been expanded. The second pass hands
// the files out, the reader checking each one's size and CRC-32 as it ends.
#include <optional>

#include "modmanager/executor/archive/internal.h"

namespace qb::modmanager::executor::modarchive {

namespace {

namespace za = qb::archive;

Result<za::Reader> openZip(checkedSource& source, std::int64_t entries, std::int64_t bytes) {
  auto r = za::Reader::Open(source, za::Format::kZip,
                            {.max_entries = static_cast<std::uint64_t>(entries),
                             .max_total_size = static_cast<std::uint64_t>(bytes),
                             .strict = true});
  if (!r) return Fail(conflict());
  return r;
}

// Only plain files and directories, a directory named with its "/" and
// holding nothing, and no file declaring more than ratio bytes per stored
// byte.
Error checkShape(const za::Entry& e, std::uint64_t ratio) {
  std::uint64_t size = e.size.value_or(0), compressed = e.compressed_size.value_or(0);
  if (e.type == za::EntryType::kDirectory) {
    if (e.name.empty() || e.name.back() != '/' || size != 0 || compressed != 0) return conflict();
    return {};
  }
  if (e.type != za::EntryType::kFile) return conflict();
  if (compressed <= UINT64_MAX / ratio && size > ratio * compressed) return conflict();
  return {};
}

}  // namespace

Error scanner::zip(checkedSource& source, std::uint64_t ratio) {
  {
    za::Reader shape = QB_TRY(openZip(source, entriesLeft, bytesLeft));
    for (;;) {
      if (Error err = ctx.Err()) return err;
      auto e = shape.Next();
      if (!e) return conflict();
      if (!*e) break;
      QB_CHECK(checkShape(**e, ratio));
    }
  }

  za::Reader reader = QB_TRY(openZip(source, entriesLeft, bytesLeft));
  for (;;) {
    if (Error err = ctx.Err()) return err;
    auto e = reader.Next();
    if (!e) return conflict();
    if (!*e) return {};
    const za::Entry& entry = **e;
    if (entry.type == za::EntryType::kDirectory) {
      QB_CHECK(record(entry.name, true));
      continue;
    }
    // The reader ends an entry with 0 once its size and CRC-32 have been
    // checked; any failure of its own is the artifact's.
    readerFunc body([&](std::span<std::byte> buffer) -> Result<std::size_t> {
      auto n = reader.Read(buffer);
      if (!n) return Fail(conflict());
      if (*n == 0 && !buffer.empty()) return Fail(ports::ErrEndOfStream);
      return n;
    });
    QB_CHECK(file(entry.name, static_cast<std::int64_t>(*entry.size), body));
  }
}

}  // namespace qb::modmanager::executor::modarchive
