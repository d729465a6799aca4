#include <atomic>

#include "base/encoding/hex.h"
#include "base/error/error.h"
#include "base/sync/mutex.h"
#include "modmanager/integration/integration.h"
#include "modmanager/integration/server_pin.h"

namespace qb::modmanager::integration {
namespace {

std::string_view buildPin() { return QB_PALWORLD_SERVER_SHA256; }

// The test server's digest, written once under the mutex and published by
// the flag; readers take the flag alone, so validation never waits on it.
sync::Mutex testPinMu;
char testPin[64];
std::atomic<bool> testPinned{false};

}  // namespace

std::string_view PalworldServerSHA256() {
  if (testPinned.load(std::memory_order_acquire)) return {testPin, sizeof testPin};
  return buildPin();
}

Error PinTestPalworldServerSHA256(std::string_view sha256) {
  if (!encoding::IsSHA256Hex(sha256)) {
    return Errorf("%w: a test server digest must be 64 lower-case hexadecimal digits", ErrInvalidTestServerPin);
  }
  sync::MutexLock lock(testPinMu);
  if (testPinned.load(std::memory_order_relaxed)) {
    if (std::string_view(testPin, sizeof testPin) == sha256) return {};
    return Errorf("%w: another test server digest is already pinned", ErrInvalidTestServerPin);
  }
  // A build that pins its verified server is never re-pinned to a test's.
  if (!buildPin().empty()) {
    return Errorf("%w: this build pins its verified server executable", ErrInvalidTestServerPin);
  }
  sha256.copy(testPin, sizeof testPin);
  testPinned.store(true, std::memory_order_release);
  return {};
}

}  // namespace qb::modmanager::integration
