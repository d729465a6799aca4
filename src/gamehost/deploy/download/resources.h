// Node-wide limits of artifact downloads: at most two files at a time with
// up to 32 more queued in arrival order, at most eight requests in flight per
// origin, and a per-origin cool-down a server can impose with Retry-After.
// One instance serves the whole process (NodeHTTPDownloads), so the limits
// hold across deployments.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/time/clock.h"

namespace qb::gamehost::download {

inline constexpr int kHTTPDownloadFileSlots = 2;
inline constexpr std::size_t kHTTPDownloadFileQueue = 32;
inline constexpr int kHTTPDownloadOriginSlots = 8;

// Gives a slot back. Only the first call has an effect; any thread may call.
class SlotRelease {
 public:
  SlotRelease() = default;
  explicit SlotRelease(std::function<void()> release);
  void operator()() const;

 private:
  struct Once;
  std::shared_ptr<Once> once_;
};

class HTTPDownloadResources {
 public:
  explicit HTTPDownloadResources(const Clock& clock);
  ~HTTPDownloadResources();
  HTTPDownloadResources(const HTTPDownloadResources&) = delete;
  HTTPDownloadResources& operator=(const HTTPDownloadResources&) = delete;

  // A file slot; waits behind earlier waiters. ErrHTTPDownloadBusy when 32
  // files already wait; the context's cause when it ends first (a slot
  // granted in that instant is passed on, never lost).
  Result<SlotRelease> AcquireFile(const Context& ctx);
  // A request slot of the origin, granted in arrival order once fewer than
  // eight are held and no cool-down runs.
  Result<SlotRelease> AcquireOrigin(const Context& ctx, const std::string& origin_key);
  // Holds new grants for the origin until `until`; a cool-down is only ever
  // extended. Requests already holding a slot go on.
  void CoolOrigin(const std::string& origin_key, Time until);

  const Clock& clock() const;

  // For tests and diagnostics.
  int ActiveFiles() const;
  std::size_t WaitingFiles() const;
  int ActiveRequests(const std::string& origin_key) const;
  std::size_t WaitingRequests(const std::string& origin_key) const;
  bool HasOrigin(const std::string& origin_key) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// The process-wide resources, on the system clock.
HTTPDownloadResources& NodeHTTPDownloads();

// Sleeps for delay unless ctx ends first; returns the context's cause then
// (at once, without sleeping, when it has already ended).
Error WaitHTTPDownload(const Context& ctx, Duration delay, const Clock& clock);

}  // namespace qb::gamehost::download
