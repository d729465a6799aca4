// Reading the tree a Workshop tool run left in its sealed workspace: every
// regular file below one directory, visited depth first, with links,
// special files, hard-linked files, names managed paths refuse, case twins
// and files that change between look and open all refused; and the tool's
// install manifest. For the Workshop sync family (staging an item) and the
// anonymous acquisition (counting and checking it).
//
//   QB_CHECK(scanContent(ctx, root, "steamapps/workshop/content/1623730/3000",
//                        [&](const modarchive::Entry& e, ports::Reader& body) { ... }));
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/executor/archive/walker.h"
#include "modmanager/executor/managed_files.h"
#include "modmanager/ports/streams.h"

namespace qb::modmanager::executor::workshopscan {

inline constexpr std::size_t kMaxScanEntries = 100000;
inline constexpr std::size_t kMaxScanDepth = 64;
inline constexpr std::size_t kMaxManifestBytes = 1048576;
// A single read of a file that takes this long counts as stalled.
inline constexpr std::chrono::seconds kMaxReadDuration{120};

// Visits every regular file below the directory path ("/" separated,
// relative to the sealed root root) with its path relative to that
// directory, its size and a reader of its content valid during the call.
// Every refusal is MOD_FILE_CONFLICT; the context's and the visitor's
// errors pass through unchanged. What the visits produced is provisional
// until the scan returns without error.
Error scanContent(const Context& ctx, int root, std::string_view path, const modarchive::Visitor& visit);

// The bytes of "steamapps/workshop/appworkshop_<app>.acf" below root, at
// most 1 MiB; MOD_FILE_CONFLICT otherwise.
Result<std::string> readManifest(const Context& ctx, int root, std::string_view app);

// The directory path below root, every component a plain directory reached
// through no link; MOD_FILE_CONFLICT otherwise.
Result<managedFile> openDirectory(int root, std::string_view path);

// The regular file name inside dirfd with exactly one link, the same object
// after it was opened as before; MOD_FILE_CONFLICT otherwise.
struct openedRegular {
  managedFile file;
  std::int64_t size = 0;
};
Result<openedRegular> openRegular(int dirfd, std::string_view name);

// Reads an open file, checking the context around every read; a read that
// fails, or takes kMaxReadDuration or more, is MOD_FILE_CONFLICT.
class contentReader final : public ports::Reader {
 public:
  contentReader(const Context& ctx, int fd) : ctx_(ctx), file_(fd) {}
  Result<std::size_t> Read(std::span<std::byte> buffer) override;

 private:
  const Context& ctx_;
  fdReader file_;
};

}  // namespace qb::modmanager::executor::workshopscan
