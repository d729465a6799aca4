// The walker's state and the guarded readers the ZIP and tar walks share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "base/archive/archive.h"
#include "modmanager/domain/errors.h"
#include "modmanager/executor/streams.h"
#include "modmanager/executor/archive/walker.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::executor::modarchive {

inline Error conflict() { return domain::CodeFileConflict.AsError(); }
inline Error invalidInput() { return domain::CodeInvalidInput.AsError(); }

// The artifact's reader confined to [0, Size), where data that ends before
// Size is a conflict, not an end.
class artifactSource final : public qb::archive::Source {
 public:
  explicit artifactSource(const Input& input) : input_(input) {}
  std::uint64_t Size() const override { return static_cast<std::uint64_t>(input_.Size); }
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> buffer) override;

 private:
  const Input& input_;
};

// The artifact under the walk's context and idle bound: the source the ZIP
// reader and the sequential readers below share.
class checkedSource final : public qb::archive::Source {
 public:
  checkedSource(const Context& ctx, const Input& input, Duration idle, const Clock& clock)
      : artifact_(input), bounded_(artifact_, ctx, idle, clock) {}

  std::uint64_t Size() const override { return artifact_.Size(); }
  // Fewer bytes than asked only at the end; a stalled read is a conflict.
  Result<std::size_t> ReadAt(std::uint64_t offset, std::span<std::byte> buffer) override;
  std::uint64_t size() const { return artifact_.Size(); }

 private:
  artifactSource artifact_;
  qb::archive::IdleBoundedSource bounded_;
};

// A sequential reader over [start, end) of a checked source.
class sectionReader final : public ports::Reader {
 public:
  sectionReader(checkedSource& source, std::uint64_t start, std::uint64_t end)
      : source_(source), pos_(start), end_(end) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override;
  std::uint64_t position() const { return pos_; }

 private:
  checkedSource& source_;
  std::uint64_t pos_;
  std::uint64_t end_;
};

// One gzip member decompressed as it is read, its header and checksum
// checked by zlib. Input after the end of the member stays unread for the
// caller's checks.
class inflateReader final : public ports::Reader {
 public:
  inflateReader(sectionReader& source, std::span<std::byte> inputBuffer);
  ~inflateReader() override;
  inflateReader(const inflateReader&) = delete;
  inflateReader& operator=(const inflateReader&) = delete;

  Error open();
  Result<std::size_t> Read(std::span<std::byte> out) override;
  // After the stream: no byte of the input may remain.
  bool restIsEmpty();

 private:
  struct state;
  sectionReader& source_;
  std::span<std::byte> in_;
  std::unique_ptr<state> z_;
  bool ended_ = false;
};

// Adapts a read function to a reader.
class readerFunc final : public ports::Reader {
 public:
  explicit readerFunc(std::function<Result<std::size_t>(std::span<std::byte>)> fn) : fn_(std::move(fn)) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override { return fn_(buffer); }

 private:
  std::function<Result<std::size_t>(std::span<std::byte>)> fn_;
};

// Reads until the buffer is full; a short result means the reader ended.
Result<std::size_t> readFull(ports::Reader& r, std::span<std::byte> buffer);

struct scanner {
  const Context& ctx;
  const Visitor& visit;
  const Clock& clock;
  std::int64_t entriesLeft = 0;
  std::int64_t bytesLeft = 0;
  Duration idle{0};
  std::vector<ports::ManagedPath> files;
  std::vector<ports::ManagedPath> directories;

  Error record(std::string name, bool directory);
  // Visits one file of exactly size bytes read from stream.
  Error file(std::string name, std::int64_t size, ports::Reader& stream);

  Error zip(checkedSource& source, std::uint64_t ratio);
  Error tarGzip(checkedSource& source);
};

}  // namespace qb::modmanager::executor::modarchive
