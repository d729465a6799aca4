// Diagnostic parts: the zip archive of selected service state, redacted
// service logs and the network event log rebuilt for export, that the
// desktop application reads from the path in the job's terminal event.
#include <algorithm>
#include <array>
#include <filesystem>

#include "base/archive/archive.h"
#include "base/crypto/random.h"
#include "base/crypto/sha256.h"
#include "base/encoding/ascii.h"
#include "base/encoding/hex.h"
#include "base/fs/fs.h"
#include "base/fs/rel_path.h"
#include "base/json/writer.h"
#include "base/log/lines.h"
#include "base/redact/redact.h"
#include "base/time/format.h"
#include "desktop/ipc/envelope.h"
#include "desktop/service/device/device_identity.h"
#include "desktop/service/diagnostics/diagnostic_manager.h"
#include "desktop/service/ipchandler/ipc_handler.h"
#include "platform/handle_path.h"
#include "platform/reader_grant.h"
#include "platform/tool_access.h"
#include "tunneltransport/netlog/catalogue.h"

namespace qb::desktop::service {
namespace {

namespace stdfs = std::filesystem;
namespace netlog = tunneltransport::netlog;

constexpr std::string_view kPartPrefix = "service-part-";
constexpr std::string_view kPartSuffix = ".zip";
constexpr std::string_view kLogEntryFolder = "service/logs";
// The service's own log, and the entry that says it was not there.
constexpr std::string_view kServiceLogName = "service.log";
constexpr std::string_view kMissingServiceLogEntry = "service.log-missing.txt";

bool isNetworkLogName(std::string_view name) {
  return std::find(netlog::logNames.begin(), netlog::logNames.end(), name) != netlog::logNames.end();
}

bool hasLogSuffix(std::string_view name) { return encoding::ToLowerASCII(name).ends_with(".log"); }

bool selected(const ipc::BuildServiceDiagnosticPartRequest& request, std::string_view selection) {
  return std::find(request.Selections.begin(), request.Selections.end(), selection) != request.Selections.end();
}

std::string linesText(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

// A new part file in the folder, named with the pattern
// "service-part-*.zip".
Result<std::pair<fs::File, std::string>> createPartFile(const fs::Dir& dir) {
  for (int attempt = 0;; ++attempt) {
    encoding::Bytes random = QB_TRY(crypto::RandomBytes(8));
    std::uint64_t number = 0;
    for (auto b : random) number = (number << 8) | b;
    std::string name = std::string(kPartPrefix) + std::to_string(number) + std::string(kPartSuffix);
    fs::RelPath leaf = QB_TRY(fs::RelPath::Parse(name));
    auto file = dir.CreateFile(leaf, 0600);
    if (file) return std::pair{std::move(*file), name};
    if (!Is(file.error(), fs::ErrExists) || attempt >= 8) return Fail(file.error());
  }
}

Result<std::string> encodeManifest(const ipc::BuildServiceDiagnosticPartRequest& request, Time createdAt,
                                   const networkLogFigures& network) {
  json::Writer w({.indent = true});
  w.BeginObject();
  w.Key("diagnostic_id");
  w.String(request.DiagnosticID);
  w.Key("created_at");
  w.String(FormatRFC3339Nano(createdAt));
  w.Key("service_version");
  w.String(ServiceVersion);
  w.Key("protocol_version");
  w.String(std::to_string(ipc::ProtocolMajor) + "." + std::to_string(ipc::ProtocolMinor));
  w.Key("selections");
  w.BeginArray();
  for (const auto& s : request.Selections) w.String(s);
  w.EndArray();
  w.Key("redacted");
  w.Bool(true);
  w.Key("automatic_upload");
  w.Bool(false);
  w.Key("network_log_bytes");
  w.Uint(network.written);
  w.Key("network_log_dropped_lines");
  w.Int(network.dropped);
  w.Key("network_log_truncated");
  w.Bool(network.truncated);
  w.EndObject();
  return w.Finish();
}

// At most maximum bytes of the file; a missing file is fs::ErrNotFound.
Result<std::string> readBoundedNetworkLog(const fs::Dir& dir, std::string_view name, std::uint64_t maximum) {
  fs::RelPath leaf = QB_TRY(fs::RelPath::Parse(name));
  fs::File file = QB_TRY(dir.OpenFile(leaf));
  std::string data;
  std::array<char, 64 * 1024> buffer;
  Error readErr;
  while (data.size() < maximum) {
    std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), maximum - data.size()));
    auto n = file.Read(std::span<char>(buffer.data(), want));
    if (!n) {
      readErr = n.error();
      break;
    }
    if (*n == 0) break;
    data.append(buffer.data(), *n);
  }
  Error closeErr = file.Close();
  if (readErr || closeErr) return Fail(Join(readErr, closeErr));
  return data;
}

}  // namespace

Error writeDiagnosticEntry(archive::ZipWriter& archive, std::string name, std::string_view bytes) {
  std::replace(name.begin(), name.end(), '\\', '/');
  return archive.AddFile(archive::FileHeader{.name = std::move(name), .method = archive::Method::kDeflate}, bytes);
}

networkLogLines appendNetworkLogLines(std::string_view data, std::int64_t budget) {
  networkLogLines out;
  log::ForEachLine(data, [&](std::string_view line, log::LineEnd end) {
    // The tail of a file read in part or still being written, or a record
    // a power cut tore, is no whole line.
    auto rebuilt = end == log::LineEnd::Newline ? netlog::RebuildExportLine(line) : std::nullopt;
    if (!rebuilt) {
      ++out.dropped;
      return true;
    }
    if (static_cast<std::int64_t>(rebuilt->size()) > budget) {
      out.truncated = true;
      return false;
    }
    out.text += *rebuilt;
    budget -= static_cast<std::int64_t>(rebuilt->size());
    return true;
  });
  return out;
}

Result<ipcJob> DiagnosticManager::BuildPart(const Context& ctx, std::string_view callerSID,
                                            encoding::ByteView clientOperationID,
                                            const ipc::BuildServiceDiagnosticPartRequest& request,
                                            encoding::ByteView correlationID) {
  auto work = [this, caller = std::string(callerSID), request](diagnosticJob& job, diagnosticResult& result) {
    return buildPart(job, caller, request, result);
  };
  return start(ctx, callerSID, "DIAGNOSTIC_EXPORT", std::move(work), clientOperationID, correlationID);
}

Error DiagnosticManager::buildPart(diagnosticJob& job, const std::string& callerSID,
                                   const ipc::BuildServiceDiagnosticPartRequest& request, diagnosticResult& result) {
  if (Error cause = Cause(job.ctx)) return cause;
  const fs::Dir& dir = tempDir_;
  auto created = createPartFile(dir);
  if (!created) return Wrap(created.error(), "create diagnostic part: %w");
  fs::File file = std::move(created->first);
  const std::string name = created->second;
  const std::string path = (stdfs::path(tempRoot_) / name).string();
  // The caller's way to the file through the service's private folders,
  // held for as long as the part is handed out.
  auto passage = std::make_shared<platform::Passage>();

  // Whatever happens from here, the file is closed; a failed build also
  // removes it and ends the caller's passage.
  auto cleanup = [&](Error err) -> Error {
    Error closeErr = file.valid() ? file.Close() : Error();
    Error removeErr;
    if (err) {
      Error removed = dir.Remove(*fs::RelPath::Parse(name));
      if (removed && !Is(removed, fs::ErrNotFound)) removeErr = Wrap(removed, "remove failed diagnostic part: %w");
      return Join(err, closeErr, removeErr, passage->Close());
    }
    return closeErr;
  };

  // Only the service and the caller may read it, before any byte is written.
  if (trimmedSID(callerSID).empty()) return cleanup(ErrIdentityAuthorization);
  auto reader = platform::GrantReadOnlyTo(file.fd(), path, trimmedSID(callerSID));
  if (!reader) {
    if (Is(reader.error(), platform::ErrUnknownReader)) return cleanup(Wrap(reader.error(), "parse diagnostic part ACL: %w"));
    return cleanup(Wrap(reader.error(), "apply diagnostic part ACL: %w"));
  }
  if (*reader) {
    // The folders the kernel checks are those the held folder is reached
    // by now, whatever links the configured path went through.
    auto folder = platform::HandlePath(dir.fd());
    if (!folder) return cleanup(Wrap(folder.error(), "apply diagnostic part ACL: %w"));
    auto held = platform::HoldPassageTo(*folder + "/" + name, **reader);
    if (!held) return cleanup(Wrap(held.error(), "apply diagnostic part ACL: %w"));
    *passage = std::move(*held);
  }

  std::uint64_t remaining = request.MaximumBytes;
  crypto::Sha256 hash;
  archive::ZipWriter archive([&](std::span<const std::byte> bytes) -> Error {
    // The archive never grows past the limit: a write that would is refused
    // whole and the build fails.
    if (bytes.size() > remaining) return ErrDiagnosticPartTooLarge;
    std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (Error err = file.Write(text)) return err;
    hash.Update(encoding::AsBytes(text));
    remaining -= bytes.size();
    return {};
  });

  const Time createdAt = clock_.Now();
  networkLogFigures network;
  auto sections = [&]() -> Error {
    if (selected(request, "HEALTH")) {
      auto lines = network_->DiagnosticSummary(job.ctx, "ALL", {});
      if (!lines) return lines.error();
      auto health = localHealth(job.ctx, std::move(*lines));
      if (!health) return health.error();
      QB_CHECK(writeDiagnosticEntry(archive, "service/health.txt", linesText(*health)));
    }
    if (selected(request, "NETWORK")) {
      auto lines = network_->DiagnosticSummary(job.ctx, "ALL", {});
      if (!lines) return lines.error();
      QB_CHECK(writeDiagnosticEntry(archive, "service/network.txt", linesText(*lines)));
    }
    if (selected(request, "COMPONENTS")) {
      auto lines = componentSummaries(job.ctx);
      if (!lines) return lines.error();
      QB_CHECK(writeDiagnosticEntry(archive, "service/components.txt", linesText(*lines)));
    }
    if (selected(request, "JOBS")) {
      auto lines = jobSummaries(job.ctx);
      if (!lines) return lines.error();
      QB_CHECK(writeDiagnosticEntry(archive, "service/jobs.txt", linesText(*lines)));
    }
    if (selected(request, "LOGS")) {
      Time start = FromUnixMilli(request.StartUnixMilliseconds);
      if (Time earliest = createdAt - diagnosticLogLookBack; start < earliest) start = earliest;
      QB_CHECK(writeRecentLogs(job.ctx, archive, start));
      QB_CHECK(writeNetworkLogs(job.ctx, archive, network));
    }
    auto manifest = encodeManifest(request, createdAt, network);
    if (!manifest) return manifest.error();
    return writeDiagnosticEntry(archive, "manifest.json", *manifest);
  };
  Error err = sections();
  Error finishErr = archive.Finish();
  if (!err) err = finishErr;
  if (err) return cleanup(err);

  if (Error cause = Cause(job.ctx)) return cleanup(cause);
  if (Error committed = commitJob(job)) return cleanup(committed);
  if (Error synced = file.Sync()) return cleanup(Wrap(synced, "sync diagnostic part: %w"));
  auto info = file.Info();
  if (!info) return cleanup(Wrap(info.error(), "stat diagnostic part: %w"));

  const Time expires = clock_.Now() + diagnosticPartLifetime;
  diagnosticScheduler schedule;
  log::Logger logger;
  {
    sync::MutexLock lock(mutex_);
    schedule = schedule_;
    logger = logger_;
  }
  // The removal is harmless once the file is gone; what a stop leaves, the
  // sweep at the next start takes. The caller's passage ends with the part,
  // at its expiry or when the timer is dropped at a stop: the service's
  // folders are owner-only again once no part is handed out.
  auto own = dir.Clone();
  if (!own) return cleanup(Wrap(own.error(), "schedule diagnostic part removal: %w"));
  auto folder = std::make_shared<fs::Dir>(std::move(*own));
  auto stop = schedule(diagnosticPartLifetime, [folder, name, passage, logger] {
    Error removed = folder->Remove(*fs::RelPath::Parse(name));
    if (Is(removed, fs::ErrNotFound)) removed = {};
    Error err = Join(removed, passage->Close());
    if (err) {
      logger.Error("诊断片段自动清理失败", {{"code", std::string("DIAGNOSTIC_PART_CLEANUP_FAILED")}, {"error", err}});
    }
  });
  {
    sync::MutexLock lock(mutex_);
    partRemovals_.push_back(std::move(stop));
  }

  result.PartPath = path;
  result.SHA256 = encoding::HexEncode(encoding::ByteView(hash.Final()));
  result.SizeBytes = info->size;
  result.ExpiresAtUnixMilliseconds = UnixMilli(expires);
  // A close failure after a good build still fails the job, but the file
  // and its figures stay for the removal timer.
  return cleanup({});
}

Error DiagnosticManager::writeRecentLogs(const Context& ctx, archive::ZipWriter& archive, Time start) {
  // A part asked for the logs that holds no service log says why, rather
  // than leave the reader to guess (logrotate moved it away, or someone
  // removed it).
  auto missing = [&] {
    return writeDiagnosticEntry(archive, std::string(kLogEntryFolder) + "/" + std::string(kMissingServiceLogEntry),
                                std::string(kServiceLogName) +
                                    " was not in the service's log folder when this part was built (moved away or "
                                    "removed): none of its records are included\n");
  };
  auto dir = fs::Dir::Open(logRoot_);
  if (!dir) {
    if (Is(dir.error(), fs::ErrNotFound)) return missing();
    return Wrap(dir.error(), "read service logs: %w");
  }
  auto entries = dir->ReadDir();
  if (!entries) return Wrap(entries.error(), "read service logs: %w");
  std::sort(entries->begin(), entries->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  const bool serviceLogThere = std::any_of(entries->begin(), entries->end(), [](const auto& entry) {
    return entry.type == fs::FileType::Regular && entry.name == kServiceLogName;
  });
  if (!serviceLogThere) QB_CHECK(missing());
  for (const auto& entry : *entries) {
    if (Error cause = Cause(ctx)) return cause;
    // Only regular files are read: a link in the log folder is never
    // followed out of it.
    if (entry.type != fs::FileType::Regular || !hasLogSuffix(entry.name) || isNetworkLogName(entry.name)) continue;
    auto leaf = fs::RelPath::Parse(entry.name);
    if (!leaf) continue;
    auto info = dir->Lstat(*leaf);
    if (!info || info->mtime < start) continue;
    auto file = dir->OpenFile(*leaf);
    if (!file) return Wrap(file.error(), "read selected service log: %w");
    auto data = file->ReadAll(maximumSelectedServiceLogBytes);
    Error closeErr = file->Close();
    if (!data && Is(data.error(), fs::ErrTooLarge)) {
      return Error::New("selected service log exceeds diagnostic byte limit");
    }
    if (!data || closeErr) return Join(data ? Error() : data.error(), closeErr);
    QB_CHECK(writeDiagnosticEntry(archive, std::string(kLogEntryFolder) + "/" + entry.name,
                                  redact::RedactLogRecords(*data)));
  }
  return {};
}

Error DiagnosticManager::writeNetworkLogs(const Context& ctx, archive::ZipWriter& archive,
                                          networkLogFigures& figures) {
  std::int64_t budget = networkLogExportBudget;
  auto dir = fs::Dir::Open(logRoot_);
  log::Logger logger;
  {
    sync::MutexLock lock(mutex_);
    logger = logger_;
  }
  for (std::string_view name : netlog::logNames) {
    if (Error cause = Cause(ctx)) return cause;
    if (budget <= 0 || !dir) continue;  // counts as missing
    auto read = [&] { return readBoundedNetworkLog(*dir, name, static_cast<std::uint64_t>(budget) + 1); };
    auto data = read();
    // A file being rotated away may fail once; the second outcome stands.
    if (!data && !Is(data.error(), fs::ErrNotFound)) data = read();
    if (!data) {
      if (!Is(data.error(), fs::ErrNotFound)) {
        logger.Debug("network log export skipped after retry", {{"reason", std::string("rotation")}});
      }
      continue;
    }
    networkLogLines lines = appendNetworkLogLines(*data, budget);
    figures.dropped += lines.dropped;
    if (!lines.text.empty()) {
      QB_CHECK(writeDiagnosticEntry(archive, std::string(kLogEntryFolder) + "/" + std::string(name), lines.text));
      figures.written += lines.text.size();
    }
    if (lines.truncated) {
      figures.truncated = true;
      break;
    }
    budget -= static_cast<std::int64_t>(lines.text.size());
  }
  return {};
}

Error DiagnosticManager::cleanupExpiredParts() {
  const fs::Dir* dir = &tempDir_;
  auto entries = dir->ReadDir();
  if (!entries) return entries.error();
  const Time cutoff = clock_.Now() - diagnosticPartLifetime;
  for (const auto& entry : *entries) {
    if (entry.type == fs::FileType::Directory || !entry.name.starts_with(kPartPrefix) ||
        !entry.name.ends_with(kPartSuffix)) {
      continue;
    }
    auto leaf = fs::RelPath::Parse(entry.name);
    if (!leaf) continue;
    auto info = dir->Lstat(*leaf);
    if (!info || !(info->mtime < cutoff)) continue;
    if (Error err = dir->Remove(*leaf); err && !Is(err, fs::ErrNotFound)) return err;
  }
  return {};
}

}  // namespace qb::desktop::service
