#include "gamehost/deploy/steamcmd/connection_guard.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "gamehost/deploy/steamcmd/evidence.h"
#include "gamehost/nodestate/hostplatform/platform_info.h"

namespace qb::gamehost::steamcmd {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxLibraryBytes = std::size_t{128} << 20;
constexpr std::size_t kWindow = 65536;
constexpr auto kConnectBudget = 15s;

// Whether the opened client library holds the variable's name.
bool clientKnowsDirectConnection(Result<fs::File> file) {
  if (!file) return false;
  // The 37 characters of the variable and its terminating zero byte.
  std::string marker(kDirectConnectionArgument.substr(1));
  marker.push_back('\0');
  std::vector<char> buf(kWindow);
  std::size_t held = 0;
  std::size_t total = 0;
  for (;;) {
    std::size_t want = std::min(kWindow - held, kMaxLibraryBytes - total);
    auto got = want == 0 ? Result<std::size_t>(0) : file->Read(std::span<char>(buf.data() + held, want));
    std::size_t n = got ? *got : 0;
    total += n;
    held += n;
    if (std::search(buf.begin(), buf.begin() + static_cast<long>(held), marker.begin(), marker.end()) !=
        buf.begin() + static_cast<long>(held)) {
      return true;
    }
    if (!got || n == 0) return false;
    std::size_t keep = std::min(marker.size() - 1, held);
    std::memmove(buf.data(), buf.data() + held - keep, keep);
    held = keep;
  }
}

}  // namespace

bool steamSupportsDirectConnection(const fs::Dir& tree, std::string_view target_os) {
  if (target_os != hostplatform::kTargetOSWindows) return false;
  return clientKnowsDirectConnection(openSteamEvidenceFile(tree, "steamclient64.dll"));
}

void steamConnectionGuard::observe(const steamProgress& sample) {
  sync::MutexLock lock(mu_);
  if (finished_) return;
  if (sample.state == "CONNECTING") {
    if (!timer_) {
      timer_ = clock_.AfterFunc(kConnectBudget, [this] {
        sync::MutexLock inner(mu_);
        if (!finished_) cancel_(ErrSteamDirectConnectionTimeout);
      });
    }
    return;
  }
  if (sample.state == "INITIALIZING") return;
  finished_ = true;
  if (timer_) timer_->Stop();
}

void steamConnectionGuard::close() {
  std::optional<Timer> timer;
  {
    sync::MutexLock lock(mu_);
    finished_ = true;
    if (timer_) timer_->Stop();
    timer = std::move(timer_);
    timer_.reset();
  }
  // Destroyed outside the lock: a firing callback may be waiting for it.
}

}  // namespace qb::gamehost::steamcmd
