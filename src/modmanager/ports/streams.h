// The byte streams that cross the mod manager's ports: a sequential reader, a
// reader at offsets, a writer. End of data is the error ErrEndOfStream, so a
// read that returns nothing and no error is told apart from the end: a
// stalled source shows as no progress, and guards can count it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/error/error.h"

namespace qb::modmanager::ports {

inline const Error ErrEndOfStream = Error::New("end of stream");

class Reader {
 public:
  virtual ~Reader() = default;
  // Up to buffer.size() bytes; ErrEndOfStream once no data is left. A count
  // of 0 with no error (for a non-empty buffer) means no progress this time.
  virtual Result<std::size_t> Read(std::span<std::byte> buffer) = 0;
};

// A reader that holds something open; the caller must Close it.
class ReadCloser : public Reader {
 public:
  virtual Error Close() = 0;
};

class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  // Up to buffer.size() bytes from offset; fewer only where the data ends
  // (ErrEndOfStream when nothing is left at offset).
  virtual Result<std::size_t> ReadAt(std::span<std::byte> buffer, std::uint64_t offset) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // The number of bytes taken; fewer than given only together with an error
  // or when the sink refuses more.
  virtual Result<std::size_t> Write(std::span<const std::byte> data) = 0;
};

}  // namespace qb::modmanager::ports
