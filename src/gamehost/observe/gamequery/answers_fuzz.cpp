// Arbitrary answers of a game server through the readers of its replies: the
// first byte picks the reader (the Source information reply, the Minecraft
// server-list status and its JSON, the RCON authentication result, one
// reply, the stop reply, the two player-list replies), the rest is what the
// server sent. No crash, no read past the input, no reply longer than its
// bound.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "gamehost/observe/gamequery/health.h"
#include "gamehost/observe/gamequery/rcon.h"

namespace {

using qb::gamehost::StreamConn;
using qb::gamehost::a2sMaxStringBytes;
using qb::gamehost::minecraftStatusMaxBytes;
using qb::gamehost::parseA2SInfoReply;
using qb::gamehost::parseMinecraftStatusJSON;
using qb::gamehost::rconPacketSizeLimit;
using qb::gamehost::rconStopResponseBodyLimit;

void check(bool ok) {
  if (!ok) std::abort();
}

// The server's side of the connection: its bytes, then the end of the
// stream. Whatever the reader writes is taken and dropped.
class replayConn final : public StreamConn {
 public:
  explicit replayConn(std::span<const std::uint8_t> in) : in_(in) {}
  qb::Result<std::size_t> Read(std::span<std::uint8_t> buffer) override {
    const std::size_t n = std::min(buffer.size(), in_.size() - pos_);
    std::copy_n(in_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buffer.begin());
    pos_ += n;
    return n;
  }
  qb::Result<std::size_t> Write(std::span<const std::uint8_t> data) override { return data.size(); }
  qb::Error SetDeadline(qb::Time) override { return {}; }
  qb::Error Close() override { return {}; }

 private:
  std::span<const std::uint8_t> in_;
  std::size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  const std::string_view text(reinterpret_cast<const char*>(rest.data()), rest.size());
  replayConn conn(rest);
  switch (data[0] % 8) {
    case 0:
      if (auto info = parseA2SInfoReply(text)) check(info->Name.size() <= a2sMaxStringBytes);
      break;
    case 1:
      if (auto body = readMinecraftStatusResponse(conn)) {
        check(body->size() <= minecraftStatusMaxBytes);
        (void)parseMinecraftStatusJSON(*body);
      }
      break;
    case 2:
      (void)parseMinecraftStatusJSON(text);
      break;
    case 3:
      (void)readRCONAuthResult(conn);
      break;
    case 4:
      if (auto reply = readRCONResponse(conn)) check(reply->size() <= rconPacketSizeLimit);
      break;
    case 5:
      if (auto reply = readRCONStopResponse(conn)) check(reply->size() <= rconStopResponseBodyLimit + 4);
      break;
    case 6:
      (void)readRCONPlayerList(conn);
      break;
    case 7:
      (void)readARKRCONPlayerList(conn);
      break;
  }
  return 0;
}
