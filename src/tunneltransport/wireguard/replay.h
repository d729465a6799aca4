// The receive side's sliding window over transport counters: each counter is
// accepted once, counters far behind the newest are refused, and counters at
// or past the protocol's message limit are refused. A ring of 64-bit blocks
// gives a window of 8128 counters, wide enough for the reordering that a
// batch of parallel encryptions and a multi-queue NIC produce.
#pragma once

#include <array>
#include <cstdint>

namespace qb::tunneltransport::wireguard {

// The last counter a session may use: 2^64 - 2^13 - 1 (a margin before the
// counter could wrap).
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (std::uint64_t{1} << 13);

class ReplayWindow {
 public:
  static constexpr unsigned kBlockBits = 64;
  static constexpr unsigned kRingBlocks = 128;
  static constexpr std::uint64_t kWindowSize = (kRingBlocks - 1) * kBlockBits;

  // True when counter is new and inside the window (and below the limit);
  // the counter is then marked as seen. Only call it for a message that
  // has been authenticated: a forged counter must not move the window.
  bool Accept(std::uint64_t counter);
  void Reset();

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kRingBlocks> ring_{};
};

}  // namespace qb::tunneltransport::wireguard
