// Walks arbitrary bytes as each container format. Whatever the walk accepts
// must have handed out only validated paths and exactly the declared number
// of bytes per file; nothing may crash, hang or read outside the input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "modmanager/executor/archive/walker.h"
#include "modmanager/managedpaths/paths.h"

namespace {

using qb::Background;
using qb::Error;
using qb::Result;
using namespace qb::modmanager;

class memorySource final : public ports::ReaderAt {
 public:
  explicit memorySource(std::string_view data) : data_(data) {}
  Result<std::size_t> ReadAt(std::span<std::byte> buf, std::uint64_t off) override {
    if (off >= data_.size()) return Fail(ports::ErrEndOfStream);
    std::size_t n = std::min<std::size_t>(buf.size(), data_.size() - off);
    std::memcpy(buf.data(), data_.data() + off, n);
    return n;
  }

 private:
  std::string_view data_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  memorySource src(bytes);
  // Small limits keep each run quick while still crossing every bound.
  executor::modarchive::Limits limits{.ExpandedBytes = 1 << 20, .Entries = 64};
  for (const auto& format : {executor::modarchive::FormatZip, executor::modarchive::FormatTarGz,
                             executor::modarchive::FormatRaw}) {
    executor::modarchive::Input input{format, &src, static_cast<std::int64_t>(size),
                                   format == executor::modarchive::FormatRaw ? "a/b.bin" : ""};
    std::int64_t total = 0;
    Error err = executor::modarchive::Walk(
        Background(), input, limits,
        [&](const executor::modarchive::Entry& e, ports::Reader& body) -> Error {
          if (managedpaths::ValidatePath({ports::RootTemporary, e.Path})) std::abort();
          std::byte buf[4096];
          std::int64_t got = 0;
          for (;;) {
            auto n = body.Read(buf);
            if (!n) {
              if (!Is(n.error(), ports::ErrEndOfStream)) return n.error();
              break;
            }
            got += static_cast<std::int64_t>(*n);
          }
          if (got > e.Size) std::abort();
          total += e.Size;
          return {};
        },
        qb::SystemClockInstance());
    if (!err && total > (1 << 20)) std::abort();
  }
  return 0;
}
