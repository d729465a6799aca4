// The walker's state and the guarded readers the ZIP and tar walks share.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "modmanager/domain/errors.h"
#include "modmanager/executor/streams.h"
#include "modmanager/executor/archive/walker.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::executor::archive {

inline Error conflict() { return domain::CodeFileConflict.AsError(); }
inline Error invalidInput() { return domain::CodeInvalidInput.AsError(); }

// The artifact's reader under the walk's context and idle bound, confined to
// [0, Size): data that ends before Size is a conflict, not an end.
class checkedSource {
 public:
  checkedSource(const Context& ctx, const Input& input, Duration idle, const Clock& clock)
      : ctx_(ctx), input_(input), idle_(idle), clock_(clock) {}

  Result<std::size_t> ReadAt(std::span<std::byte> buffer, std::uint64_t offset);
  // Reads the whole buffer at offset or fails with MOD_FILE_CONFLICT.
  Error ReadFull(std::span<std::byte> buffer, std::uint64_t offset);
  std::uint64_t size() const { return static_cast<std::uint64_t>(input_.Size); }

 private:
  const Context& ctx_;
  const Input& input_;
  Duration idle_;
  const Clock& clock_;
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

// A deflate stream decompressed as it is read: raw (ZIP entries) or one
// gzip member, whose header and checksum zlib checks. Input after the end of
// the stream stays unread for the caller's checks.
class inflateReader final : public ports::Reader {
 public:
  enum class Wrapping { Raw, Gzip };
  inflateReader(sectionReader& source, Wrapping wrapping, std::span<std::byte> inputBuffer);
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
  Wrapping wrapping_;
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

  Error zip(checkedSource& source, std::int64_t ratio);
  Error tarGzip(checkedSource& source);
};

inline std::uint16_t le16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) | (std::to_integer<unsigned>(p[1]) << 8));
}
inline std::uint32_t le32(const std::byte* p) { return le16(p) | (static_cast<std::uint32_t>(le16(p + 2)) << 16); }
inline std::uint64_t le64(const std::byte* p) { return le32(p) | (static_cast<std::uint64_t>(le32(p + 4)) << 32); }

}  // namespace qb::modmanager::executor::archive
