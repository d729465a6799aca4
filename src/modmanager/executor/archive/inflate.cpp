#include <zlib.h>

#include <algorithm>

#include "modmanager/executor/archive/internal.h"

namespace qb::modmanager::executor::modarchive {

struct inflateReader::state {
  z_stream z{};
  bool init = false;
};

inflateReader::inflateReader(sectionReader& source, std::span<std::byte> inputBuffer)
    : source_(source), in_(inputBuffer), z_(std::make_unique<state>()) {}

inflateReader::~inflateReader() {
  if (z_->init) inflateEnd(&z_->z);
}

Error inflateReader::open() {
  if (inflateInit2(&z_->z, MAX_WBITS + 16) != Z_OK) return conflict();
  z_->init = true;
  return {};
}

Result<std::size_t> inflateReader::Read(std::span<std::byte> out) {
  if (ended_) return Fail(ports::ErrEndOfStream);
  if (out.empty()) return std::size_t{0};
  z_stream& z = z_->z;
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(std::min<std::size_t>(out.size(), 1u << 30));
  uInt want = z.avail_out;
  for (;;) {
    if (z.avail_in == 0) {
      auto n = source_.Read(in_);
      if (!n) {
        if (!Is(n.error(), ports::ErrEndOfStream)) return Fail(n.error());
        return Fail(conflict());  // the compressed data ends inside the stream
      }
      z.next_in = reinterpret_cast<Bytef*>(in_.data());
      z.avail_in = static_cast<uInt>(*n);
    }
    int r = inflate(&z, Z_NO_FLUSH);
    if (r == Z_STREAM_END) {
      ended_ = true;
      break;
    }
    if (r != Z_OK && r != Z_BUF_ERROR) return Fail(conflict());  // bad header, data or checksum
    if (z.avail_out != want) break;
  }
  std::size_t produced = want - z.avail_out;
  if (produced == 0) return Fail(ports::ErrEndOfStream);
  return produced;
}

bool inflateReader::restIsEmpty() {
  if (!ended_ || z_->z.avail_in != 0) return false;
  std::byte probe[1];
  auto n = source_.Read(probe);
  return !n && Is(n.error(), ports::ErrEndOfStream);
}

}  // namespace qb::modmanager::executor::modarchive
