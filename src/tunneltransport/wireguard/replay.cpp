#include "tunneltransport/wireguard/replay.h"

namespace qb::tunneltransport::wireguard {

bool ReplayWindow::Accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  std::uint64_t block = counter / kBlockBits;
  if (counter > last_) {
    // Moving forward clears the blocks the window slides over; a jump of
    // more than the whole ring clears all of it.
    std::uint64_t current = last_ / kBlockBits;
    std::uint64_t diff = block - current;
    if (diff > kRingBlocks) diff = kRingBlocks;
    for (std::uint64_t i = current + 1; i <= current + diff; ++i) ring_[i % kRingBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindowSize) {
    return false;
  }
  std::uint64_t& slot = ring_[block % kRingBlocks];
  std::uint64_t bit = std::uint64_t{1} << (counter % kBlockBits);
  if (slot & bit) return false;
  slot |= bit;
  return true;
}

void ReplayWindow::Reset() {
  last_ = 0;
  ring_.fill(0);
}

}  // namespace qb::tunneltransport::wireguard
