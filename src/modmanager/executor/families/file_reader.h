// The read-only file access every family preparer is handed: the commit
// batch's view of the instance's managed files, opened by handle below a
// recorded root.
#pragma once

#include <memory>

#include "base/context/context.h"
#include "base/error/error.h"
#include "modmanager/domain/errors.h"
#include "modmanager/domain/values.h"
#include "modmanager/ports/streams.h"
#include "modmanager/ports/values.h"

namespace qb::modmanager::executor::families {

// Reads the current content of one managed file. An absent file is the bare
// code MOD_NOT_FOUND; any other failure is passed on unchanged. A stream it
// returns must be closed.
class FileReader {
 public:
  virtual ~FileReader() = default;
  virtual Result<std::unique_ptr<ports::ReadCloser>> Read(const Context& ctx, const ports::ManagedPath& path,
                                                          const domain::Decimal& limit) = 0;
};

// True when err is the code itself, neither wrapped nor joined: how a reader
// says a file is absent, told apart from a failure that merely mentions it.
inline bool isBareCode(const Error& err, const domain::ErrorCode& code) {
  if (!err || !err.Unwrap().empty()) return false;
  const auto* carried = As<domain::ErrorCode>(err);
  return carried != nullptr && *carried == code && err.Message() == code.Text();
}

}  // namespace qb::modmanager::executor::families
