/*
 * Keeps the byte counts of one download under a single mutex and turns them into callbacks and log
 * events. Counted feeds two tallies: bytes covered per part, which ResetAll sets back to zero, and
 * bytes off the wire, which it leaves alone. FlushProgress takes one consistent result from Flush
 * and runs the callbacks after the lock is released, while EmitSummary logs a snapshot from Read
 * through Emit.
 */
#include <algorithm>

#include "gamehost/deploy/download/download_state.h"

namespace qb::gamehost::download {

void HTTPArtifactProgress::Counted(size_t i, int64_t delta, int64_t increment) {
  bool first = false;
  {
    sync::MutexLock lock(mu_);
    if (i >= parts_.size()) return;
    // True when a part leaves zero, so it can be true again for the same part after ResetAll.
    first = parts_[i] == 0 && delta > 0;
    parts_[i] += delta;
    wire_ += increment;
  }
  // Sent once the lock is free; the result is ignored, so a signal that can't be sent is dropped.
  if (first) (void)wake.TrySend(std::monostate{});
}

void HTTPArtifactProgress::EnterRequest() {
  sync::MutexLock lock(mu_);
  ++active_;
}

void HTTPArtifactProgress::LeaveRequest() {
  sync::MutexLock lock(mu_);
  --active_;
}

void HTTPArtifactProgress::RecordRotation() {
  sync::MutexLock lock(mu_);
  ++rotations_;
}

void HTTPArtifactProgress::ResetAll() {
  sync::MutexLock lock(mu_);
  std::fill(parts_.begin(), parts_.end(), 0);
}

int64_t HTTPArtifactProgress::Wire() const {
  sync::MutexLock lock(mu_);
  return wire_;
}

int64_t HTTPArtifactProgress::coveredLocked() const {
  int64_t covered = 0;
  for (int64_t p : parts_) covered += p;
  // Parts of 60 and 50 bytes in a file of 100 count as 100, not 110.
  return std::min(covered, size_);
}

HTTPArtifactProgress::Flushed HTTPArtifactProgress::Flush() {
  sync::MutexLock lock(mu_);
  // Keeps reported progress from falling: with 70 covered, then ResetAll, this still yields 70.
  highwater_ = std::max(highwater_, coveredLocked());
  const bool grew = wire_ > reported_wire_;
  // Uses up the growth, so a second Flush without new wire bytes reports none.
  reported_wire_ = wire_;
  return {grew, highwater_};
}

HTTPArtifactProgress::Counters HTTPArtifactProgress::Read() const {
  sync::MutexLock lock(mu_);
  return {wire_, coveredLocked(), highwater_, active_, rotations_, parts_};
}

void HTTPArtifactDownload::FlushProgress() {
  auto flushed = telemetry.Flush();
  if (flushed.wire_grew && fetcher.activity) fetcher.activity();
  if (progress && flushed.highwater > 0) progress(flushed.highwater);
}

void HTTPArtifactDownload::Emit(std::string_view event, std::vector<log::Attr> attrs) const {
  if (!fetcher.logger.Enabled(log::Level::Info)) return;
  std::vector<log::Attr> all{{"component", "gamehost_execution"},
                             {"event_name", std::string(event)},
                             {"operation_id", manifest.Identity.OperationID},
                             {"artifact_id", manifest.Identity.ArtifactID}};
  for (auto& a : attrs) all.push_back(std::move(a));
  fetcher.logger.LogAttrs(log::Level::Info, kDownloadLogMessage, all);
}

void HTTPArtifactDownload::EmitSummary(std::string_view event, std::vector<log::Attr> attrs) const {
  // Checked here as well as in Emit, to spare the snapshot and the string when Info is off.
  if (!fetcher.logger.Enabled(log::Level::Info)) return;
  auto c = telemetry.Read();
  std::string parts = "[";
  for (size_t i = 0; i < c.parts.size(); ++i) parts += (i > 0 ? "," : "") + std::to_string(c.parts[i]);
  parts += "]";
  std::vector<log::Attr> all{{"mode", manifest.Mode},
                             {"wire_bytes", c.wire},
                             {"covered_bytes", c.covered},
                             {"progress_highwater", c.highwater},
                             {"active_requests", c.active},
                             {"segment_covered_bytes", parts},
                             {"rotations", c.rotations}};
  for (auto& a : attrs) all.push_back(std::move(a));
  Emit(event, std::move(all));
}

}  // namespace qb::gamehost::download
