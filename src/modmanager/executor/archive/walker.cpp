/*
 * Walks an artifact by checking the call and its limits, then sending the input through a
 * time-bounded source to the handler for its format. Files from the raw and ZIP paths meet in
 * scanner::file, which charges the shared entry and byte budgets, lends the visitor a bounded body
 * and drains what it left. The recorded paths are checked together as one tree at the end, so a
 * walk can still fail after the visitor has seen its last file.
 */
#include "modmanager/executor/archive/walker.h"

#include <algorithm>
#include <cstring>

#include "modmanager/executor/archive/internal.h"
#include "modmanager/managedpaths/paths.h"

namespace qb::modmanager::executor::modarchive {

namespace {

// A limit is taken as unsigned, so a negative one is out of range too.
bool normalizeOne(std::int64_t& value, std::int64_t max) {
  if (static_cast<std::uint64_t>(value) > static_cast<std::uint64_t>(max)) return false;
  if (value == 0) value = max;
  return true;
}

}  // namespace

// On false, some fields may already hold their defaults, so the limits must not be used then.
// Ratio 0 becomes 200, and 201 is refused.
bool Limits::normalize() {
  if (IdleTimeout < Duration::zero() || IdleTimeout > kMaxIdleTimeout) return false;
  if (!normalizeOne(PackageBytes, kMaxPackageBytes) || !normalizeOne(ExpandedBytes, kMaxExpandedBytes) ||
      !normalizeOne(Entries, kMaxEntries) || !normalizeOne(Ratio, kMaxRatio)) {
    return false;
  }
  if (IdleTimeout == Duration::zero()) IdleTimeout = kMaxIdleTimeout;
  return true;
}

// Reading at or past the declared size gives 0, not an error. Otherwise the reader must fill the
// clipped request in one call: at size 100, offset 90 and a buffer of 16, it must return exactly
// 10 bytes.
Result<std::size_t> artifactSource::ReadAt(std::uint64_t offset, std::span<std::byte> buffer) {
  if (offset >= Size()) return std::size_t{0};
  std::span<std::byte> want = buffer.first(std::min<std::uint64_t>(buffer.size(), Size() - offset));
  if (want.empty()) return std::size_t{0};
  auto r = input_.Reader->ReadAt(want, offset);
  if (!r) {
    // The artifact must hold all of its declared size.
    if (Is(r.error(), ports::ErrEndOfStream)) return Fail(conflict());
    return r;
  }
  if (*r != want.size()) return Fail(conflict());
  return r;
}

Result<std::size_t> checkedSource::ReadAt(std::uint64_t offset, std::span<std::byte> buffer) {
  auto r = bounded_.ReadAt(offset, buffer);
  if (!r && Is(r.error(), qb::archive::ErrReadStalled)) return Fail(conflict());
  return r;
}

Result<std::size_t> sectionReader::Read(std::span<std::byte> buffer) {
  if (pos_ >= end_) return Fail(ports::ErrEndOfStream);
  if (buffer.empty()) return std::size_t{0};
  auto r = source_.ReadAt(pos_, buffer.first(std::min<std::uint64_t>(buffer.size(), end_ - pos_)));
  if (!r) return r;
  if (*r == 0) return Fail(conflict());  // the artifact ended inside the section
  pos_ += *r;
  return r;
}

// Returns fewer bytes than asked when the stream ends early, so the caller has to compare the
// count.
Result<std::size_t> readFull(ports::Reader& r, std::span<std::byte> buffer) {
  std::size_t done = 0;
  int stalls = 0;
  while (done < buffer.size()) {
    auto n = r.Read(buffer.subspan(done));
    if (!n) {
      if (Is(n.error(), ports::ErrEndOfStream)) break;
      return n;
    }
    // A reader that keeps returning 0 without ending would loop forever; the hundredth empty read
    // ends the call.
    if (*n == 0 && ++stalls >= 100) return Fail(conflict());
    done += *n;
  }
  return done;
}

Error scanner::record(std::string name, bool directory) {
  if (entriesLeft == 0) return conflict();
  --entriesLeft;
  // A directory stored as "Mods/" is recorded as "Mods".
  if (directory && !name.empty() && name.back() == '/') name.pop_back();
  ports::ManagedPath p{ports::RootTemporary, std::move(name)};
  if (managedpaths::ValidatePath(p)) return conflict();
  (directory ? directories : files).push_back(std::move(p));
  return {};
}

Error scanner::file(std::string name, std::int64_t size, ports::Reader& stream) {
  // The declared size is charged before the visitor runs, so an entry over the remaining budget is
  // never handed out.
  if (size < 0 || size > bytesLeft) return conflict();
  QB_CHECK(record(name, false));
  bytesLeft -= size;

  readerFunc guarded([&](std::span<std::byte> buffer) -> Result<std::size_t> {
    if (Error err = ctx.Err()) return Fail(err);
    Time start = clock.Now();
    auto r = stream.Read(buffer);
    Duration took = SaturatingSub(clock.Now(), start);
    if (Error err = ctx.Err()) return Fail(err);
    // A read that takes exactly the limit already fails.
    if (took >= idle) return Fail(conflict());
    if (!r) {
      if (Is(r.error(), ports::ErrEndOfStream)) return r;
      return Fail(conflict());
    }
    if (*r == 0 && !buffer.empty()) return Fail(conflict());
    return r;
  });
  // The outer limit allows one byte more than declared, to expose a stream that is too long. For
  // size 4 it starts at 5: four bytes leave 1, three leave 2, and five leave 0. Only 1 passes.
  limitedReader outer(guarded, size + 1);
  limitedReader body(outer, size);
  QB_CHECK(visit(Entry{files.back().Relative, size}, body));

  std::byte sink[16384];
  for (;;) {
    auto r = outer.Read(sink);
    if (!r) {
      if (Is(r.error(), ports::ErrEndOfStream)) break;
      return r.error();
    }
  }
  return outer.left() == 1 ? Error() : conflict();
}

Error Walk(const Context& parent, const Input& input, Limits limits, const Visitor& visit, const Clock& clock) {
  if (input.Reader == nullptr || !visit || input.Size < 0 || !limits.normalize() ||
      (!input.RawPath.empty() && input.Format != FormatRaw)) {
    return invalidInput();
  }
  if (input.Size > limits.PackageBytes) return conflict();

  auto [ctx, cancel] = WithTimeout(parent, kWalkDeadline, clock);
  struct cancelOnReturn {
    CancelFunc& f;
    ~cancelOnReturn() { f(); }
  } guard{cancel};

  // Size × Ratio cannot overflow: both are bounded far below 2^63.
  scanner s{ctx, visit, clock};
  s.entriesLeft = limits.Entries;
  // A 1000-byte artifact at ratio 200 may expand to 200000 bytes, or to ExpandedBytes if that is
  // less.
  s.bytesLeft = std::min(input.Size * limits.Ratio, limits.ExpandedBytes);
  s.idle = limits.IdleTimeout;
  checkedSource source(ctx, input, limits.IdleTimeout, clock);

  Error err;
  if (input.Format == FormatRaw) {
    sectionReader body(source, 0, source.size());
    err = s.file(input.RawPath.String(), input.Size, body);
  } else if (input.Format == FormatZip) {
    err = s.zip(source, static_cast<std::uint64_t>(limits.Ratio));
  } else if (input.Format == FormatTarGz) {
    err = s.tarGzip(source);
  } else {
    return invalidInput();
  }

  // A context end takes precedence over whatever error the format handler returned.
  if (Error e = ctx.Err()) return e;
  if (err) return err;
  if (s.files.empty()) return conflict();
  Error tree = managedpaths::ValidatePathTree(s.files, s.directories);
  if (Error e = ctx.Err()) return e;
  return tree;
}

}  // namespace qb::modmanager::executor::modarchive
