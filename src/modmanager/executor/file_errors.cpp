#include "modmanager/executor/file_errors.h"

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>

#include <fmt/format.h>

#include "base/context/context.h"
#include "base/fs/fs.h"
#include "modmanager/domain/errors.h"

namespace qb::modmanager::executor {

namespace {

using domain::ErrorCode;

template <typename T>
const T* ownPayload(const Error& err) {
  const auto* node = err.node();
  if (node == nullptr || !node->payload || node->payload->type() != typeid(T)) return nullptr;
  return static_cast<const T*>(node->payload->get());
}

// The first error in err's chain (depth first, cause order) that satisfies
// pred, or the empty error.
Error findInChain(const Error& err, const std::function<bool(const Error&)>& pred) {
  if (!err) return {};
  if (pred(err)) return err;
  for (const Error& cause : err.Unwrap()) {
    if (Error found = findInChain(cause, pred)) return found;
  }
  return {};
}

std::optional<osStatus> findStatus(const Error& err, osStatus::Kind kind) {
  Error found = findInChain(err, [&](const Error& e) {
    if (const auto* s = ownPayload<osStatus>(e)) return s->kind == kind;
    // The file foundation's errors carry their errno too.
    if (kind == osStatus::Kind::Errno) {
      if (const auto* p = ownPayload<fs::PathError>(e)) return p->code != 0;
    }
    return false;
  });
  if (!found) return std::nullopt;
  if (const auto* s = ownPayload<osStatus>(found)) return *s;
  return osStatus{osStatus::Kind::Errno, static_cast<std::uint32_t>(ownPayload<fs::PathError>(found)->code)};
}

bool chainHasStatus(const Error& err, osStatus::Kind kind, std::initializer_list<std::uint32_t> values) {
  return static_cast<bool>(findInChain(err, [&](const Error& e) {
    std::optional<osStatus> s;
    if (const auto* p = ownPayload<osStatus>(e)) s = *p;
    if (const auto* p = ownPayload<fs::PathError>(e); p && p->code != 0) {
      s = osStatus{osStatus::Kind::Errno, static_cast<std::uint32_t>(p->code)};
    }
    if (!s || s->kind != kind) return false;
    for (std::uint32_t v : values) {
      if (s->value == v) return true;
    }
    return false;
  }));
}

struct ntRow {
  std::uint32_t status;
  const char* tag;
};
constexpr ntRow kNTStatusTags[] = {
    {0xc0000043, "sharing_violation"},    {0xc0000055, "lock_violation"},
    {0xc0000056, "delete_pending"},       {0xc00000ba, "object_kind_mismatch"},
    {0xc0000103, "object_kind_mismatch"}, {0xc0000121, "object_kind_mismatch"},
    {0xc000050b, "reparse_point"},
};

// The outcome of the Win32 table: a diagnostic, a plain code, or no row.
Error win32Mapping(std::uint32_t code, const Error& cause) {
  switch (code) {
    case 32: return fileConflict("sharing_violation", cause);
    case 33: return fileConflict("lock_violation", cause);
    case 5: return fileConflict("access_denied", cause);
    case 80:
    case 183:
    case 17:
    case 267:
    case 1224:
    case 19:
    case 1920: return fileConflict("file_conflict", cause);
    case 1:
    case 50:
    case 87: return domain::CodeCapabilityUnavailable.AsError();
    default: return {};
  }
}

// errno values in the vocabulary of the table: the nearest Win32 error, or a
// tag of their own where the platform would have raised an NTSTATUS.
Error errnoMapping(int code, const Error& cause) {
  switch (code) {
    case ELOOP: return fileConflict("reparse_point", cause);  // O_NOFOLLOW met a link
    case EISDIR:
    case ENOTDIR: return fileConflict("object_kind_mismatch", cause);
    case EBUSY:
    case ETXTBSY: return win32Mapping(32, cause);
    case EWOULDBLOCK: return win32Mapping(33, cause);
    case EACCES:
    case EPERM: return win32Mapping(5, cause);
    case EEXIST: return win32Mapping(80, cause);
    case EXDEV: return win32Mapping(17, cause);
    case EROFS: return win32Mapping(19, cause);
    case ENOSYS:
    case EOPNOTSUPP:
    case EINVAL: return win32Mapping(50, cause);
    default: return {};
  }
}

}  // namespace

Error newDiagnosticTag(std::string tag) {
  std::string message = tag;
  return Error::Typed(std::move(message), modDiagnosticTag{std::move(tag)});
}

Error modDiagnosticError(domain::ErrorCode code, std::string tag, Error cause) {
  auto node = std::make_shared<basedetail::ErrorNode>();
  node->message = code.Text();
  node->causes.push_back(code.AsError());
  node->causes.push_back(newDiagnosticTag(tag));
  if (cause) node->causes.push_back(cause);
  node->payload = std::make_unique<basedetail::Payload<modDiagnostic>>(
      modDiagnostic{std::move(code), std::move(tag), std::move(cause)});
  return Error(std::shared_ptr<const basedetail::ErrorNode>(std::move(node)));
}

Error fileConflict(std::string tag, Error cause) {
  return modDiagnosticError(domain::CodeFileConflict, std::move(tag), std::move(cause));
}

std::string diagnosticTag(const Error& err) {
  const auto* d = As<modDiagnostic>(err);
  return d ? d->tag : std::string();
}

Error ntStatusError(std::uint32_t status) {
  return Error::Typed(fmt::format("NTSTATUS {:#010x}", status), osStatus{osStatus::Kind::NTStatus, status});
}

Error win32Error(std::uint32_t code) {
  return Error::Typed(fmt::format("Win32 error {}", code), osStatus{osStatus::Kind::Win32, code});
}

Error errnoError(int code) {
  return Error::Typed(std::strerror(code), osStatus{osStatus::Kind::Errno, static_cast<std::uint32_t>(code)});
}

std::uint32_t ntStatusToWin32(std::uint32_t status) {
  switch (status) {
    case 0xc0000001: return 31;    // STATUS_UNSUCCESSFUL: ERROR_GEN_FAILURE
    case 0xc0000002: return 1;     // STATUS_NOT_IMPLEMENTED: ERROR_INVALID_FUNCTION
    case 0xc000000d: return 87;    // STATUS_INVALID_PARAMETER
    case 0xc000000f: return 2;     // STATUS_NO_SUCH_FILE
    case 0xc0000010: return 1;     // STATUS_INVALID_DEVICE_REQUEST
    case 0xc0000022: return 5;     // STATUS_ACCESS_DENIED
    case 0xc0000034: return 2;     // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xc0000035: return 183;   // STATUS_OBJECT_NAME_COLLISION: ERROR_ALREADY_EXISTS
    case 0xc000003a: return 3;     // STATUS_OBJECT_PATH_NOT_FOUND
    case 0xc0000043: return 32;    // STATUS_SHARING_VIOLATION
    case 0xc0000054: return 33;    // STATUS_FILE_LOCK_CONFLICT: ERROR_LOCK_VIOLATION
    case 0xc0000055: return 33;    // STATUS_LOCK_NOT_GRANTED
    case 0xc0000056: return 5;     // STATUS_DELETE_PENDING: ERROR_ACCESS_DENIED
    case 0xc000007f: return 112;   // STATUS_DISK_FULL
    case 0xc00000a2: return 19;    // STATUS_MEDIA_WRITE_PROTECTED
    case 0xc00000ba: return 5;     // STATUS_FILE_IS_A_DIRECTORY
    case 0xc00000bb: return 50;    // STATUS_NOT_SUPPORTED
    case 0xc00000d4: return 17;    // STATUS_NOT_SAME_DEVICE
    case 0xc0000101: return 145;   // STATUS_DIRECTORY_NOT_EMPTY
    case 0xc0000103: return 267;   // STATUS_NOT_A_DIRECTORY: ERROR_DIRECTORY
    case 0xc0000121: return 5;     // STATUS_CANNOT_DELETE
    case 0xc0000243: return 1224;  // STATUS_USER_MAPPED_FILE
    case 0xc000050b: return 4395;  // STATUS_REPARSE_POINT_ENCOUNTERED
    default: return 317;           // ERROR_MR_MID_NOT_FOUND
  }
}

bool modFileNotFound(const Error& err) {
  if (!err) return false;
  if (Is(err, fs::ErrNotFound)) return true;
  return chainHasStatus(err, osStatus::Kind::NTStatus, {0xc000000f, 0xc0000034, 0xc000003a}) ||
         chainHasStatus(err, osStatus::Kind::Win32, {2, 3}) ||
         chainHasStatus(err, osStatus::Kind::Errno, {ENOENT});
}

Error modFileError(const Error& err) {
  if (!err) return {};
  if (Is(err, ErrCanceled)) return ErrCanceled;
  if (Is(err, ErrDeadlineExceeded)) return ErrDeadlineExceeded;
  if (Error d = findInChain(err, [](const Error& e) { return ownPayload<modDiagnostic>(e) != nullptr; })) return d;
  for (const ErrorCode* code : {&domain::CodeInvalidInput, &domain::CodePlanStale, &domain::CodeFileConflict,
                                &domain::CodeNotFound, &domain::CodeWriteFailed, &domain::CodeCapabilityUnavailable}) {
    if (domain::HasCode(err, *code)) return code->AsError();
  }
  if (modFileNotFound(err)) return domain::CodeNotFound.AsError();
  if (auto nt = findStatus(err, osStatus::Kind::NTStatus)) {
    std::uint32_t converted = ntStatusToWin32(nt->value);
    for (const ntRow& row : kNTStatusTags) {
      if (row.status == nt->value) return fileConflict(row.tag, win32Error(converted));
    }
    if (Error mapped = win32Mapping(converted, win32Error(converted))) return mapped;
    return domain::CodeWriteFailed.AsError();
  }
  if (auto w = findStatus(err, osStatus::Kind::Win32)) {
    if (Error mapped = win32Mapping(w->value, win32Error(w->value))) return mapped;
    return domain::CodeWriteFailed.AsError();
  }
  if (auto e = findStatus(err, osStatus::Kind::Errno)) {
    if (Error mapped = errnoMapping(static_cast<int>(e->value), errnoError(static_cast<int>(e->value)))) {
      return mapped;
    }
  }
  return domain::CodeWriteFailed.AsError();
}

bool IsTransientFileBusy(const Error& err) {
  if (!err) return false;
  if (chainHasStatus(err, osStatus::Kind::NTStatus, {0xc0000043, 0xc0000055, 0xc0000056}) ||
      chainHasStatus(err, osStatus::Kind::Win32, {32, 33}) ||
      chainHasStatus(err, osStatus::Kind::Errno, {EBUSY, ETXTBSY, EWOULDBLOCK})) {
    return true;
  }
  return static_cast<bool>(findInChain(err, [](const Error& e) {
    const auto* tag = ownPayload<modDiagnosticTag>(e);
    return tag && (tag->text == "sharing_violation" || tag->text == "lock_violation" || tag->text == "delete_pending");
  }));
}

}  // namespace qb::modmanager::executor
