// The failures of managed file access: the diagnostic error that carries a
// mod error code with a tag naming the exact file-system condition, the
// operating-system errors the file layer raises, and modFileError, the one
// mapping from those to the mod manager's codes. Every public operation of the
// managed file ports passes its failure through modFileError, so what a
// caller sees is an ErrorCode, a context end, or a diagnostic that unwraps to
// an ErrorCode.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error/error.h"
#include "modmanager/domain/values.h"

namespace qb::modmanager::executor {

// A diagnostic tag as an error: its message is the tag.
struct modDiagnosticTag {
  std::string text;
};
Error newDiagnosticTag(std::string tag);

// The payload of a diagnostic error. Its message is the code text alone;
// unwrapping yields the code, the tag and the cause (when there is one), in
// that order.
struct modDiagnostic {
  domain::ErrorCode code;
  std::string tag;
  Error cause;
};
Error modDiagnosticError(domain::ErrorCode code, std::string tag, Error cause = {});
// MOD_FILE_CONFLICT with the tag, the form every tag of this layer takes.
Error fileConflict(std::string tag, Error cause = {});
// The tag of the first diagnostic in err's chain; empty when there is none.
std::string diagnosticTag(const Error& err);

// An operating-system status as an error. The managed file layer speaks the
// vocabulary of the platform it manages (NTSTATUS values and Win32 error
// codes); on this machine its implementation raises errno values, which are
// mapped onto the same table.
struct osStatus {
  enum class Kind { NTStatus, Win32, Errno };
  Kind kind = Kind::Win32;
  std::uint32_t value = 0;
};
Error ntStatusError(std::uint32_t status);
Error win32Error(std::uint32_t code);
Error errnoError(int code);

// The Win32 error an NTSTATUS converts to (317, ERROR_MR_MID_NOT_FOUND, for
// values without one).
std::uint32_t ntStatusToWin32(std::uint32_t status);

// The mapped error, or the empty error for none. Context ends come back as
// the bare ErrCanceled or ErrDeadlineExceeded, a diagnostic as itself, a code
// as the bare code; the rest by the operating-system tables, and
// MOD_WRITE_FAILED for anything they do not name. Secondary members of a
// joined error (a close failure after the real one) are not carried over.
Error modFileError(const Error& err);

// Whether err says that a file or path does not exist.
bool modFileNotFound(const Error& err);

// A transient sharing, lock or pending-delete condition, raw or already
// mapped; workspace clean-up retries on it.
bool IsTransientFileBusy(const Error& err);

}  // namespace qb::modmanager::executor
