/*
 * Pins the error mapping by building operating-system, joined and wrapped errors, passing them
 * through modFileError and comparing the resulting code, tag and Win32 cause. Further cases cover
 * how a diagnostic unwraps, which errors pass through bare, and which conditions count as
 * transient both before and after mapping.
 */
#include "modmanager/executor/file_errors.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "base/context/context.h"
#include "modmanager/domain/errors.h"

namespace qb::modmanager::executor {
namespace {

using domain::CodeCapabilityUnavailable;
using domain::CodeFileConflict;
using domain::CodeNotFound;
using domain::CodeOf;
using domain::CodePlanStale;
using domain::CodeWriteFailed;
using domain::ErrorCode;

// Digs the Win32 value out of a diagnostic's cause. It answers 0 when err holds no diagnostic, or
// when the cause is absent or of another kind such as an errno.
std::uint32_t causeWin32(const Error& err) {
  const auto* d = As<modDiagnostic>(err);
  if (d == nullptr) return 0;
  const auto* s = As<osStatus>(d->cause);
  return s && s->kind == osStatus::Kind::Win32 ? s->value : 0;
}

TEST(ModDiagnosticError, UnwrapsToCodeTagAndCause) {
  Error cause = win32Error(32);
  Error d = fileConflict("sharing_violation", cause);
  EXPECT_EQ(d.Message(), "MOD_FILE_CONFLICT");
  EXPECT_TRUE(HasCode(d, CodeFileConflict));
  EXPECT_EQ(diagnosticTag(d), "sharing_violation");
  EXPECT_TRUE(Is(d, cause));
  // The order is part of the contract: code at 0, tag at 1, cause at 2. A diagnostic without a
  // cause would be shorter, hence the size assertion before indexing.
  auto parts = d.Unwrap();
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1].Message(), "sharing_violation");
}

// Two rows share cause 5 but differ in tag: 0xc0000022 gives access_denied and 0xc0000056 gives
// delete_pending. The tag therefore has to be chosen from the NTSTATUS itself, since its Win32
// conversion no longer tells them apart.
TEST(ModFileError, Mapping) {
  struct Case {
    const char* name;
    Error in;
    ErrorCode code;
    const char* tag;      // "" for a plain code
    std::uint32_t cause;  // Win32 cause of the diagnostic, 0 for none checked
  } cases[] = {
      {"plan stale before file conflict", Join(CodePlanStale.AsError(), CodeFileConflict.AsError()), CodePlanStale, "", 0},
      {"diagnostic before code", Join(CodePlanStale.AsError(), fileConflict("hard_link")), CodeFileConflict,
       "hard_link", 0},
      {"NTSTATUS sharing violation", ntStatusError(0xc0000043), CodeFileConflict, "sharing_violation", 32},
      {"Win32 sharing violation", win32Error(32), CodeFileConflict, "sharing_violation", 32},
      {"access denied via Win32", ntStatusError(0xc0000022), CodeFileConflict, "access_denied", 5},
      {"name collision", ntStatusError(0xc0000035), CodeFileConflict, "file_conflict", 183},
      {"delete pending", ntStatusError(0xc0000056), CodeFileConflict, "delete_pending", 5},
      {"reparse point", Errorf("open: %w", ntStatusError(0xc000050b)), CodeFileConflict, "reparse_point", 4395},
      {"not found NTSTATUS", ntStatusError(0xc0000034), CodeNotFound, "", 0},
      {"not found Win32", Errorf("walk: %w", win32Error(3)), CodeNotFound, "", 0},
      {"not found errno", errnoError(ENOENT), CodeNotFound, "", 0},
      {"not supported", win32Error(50), CodeCapabilityUnavailable, "", 0},
      {"unknown NTSTATUS", ntStatusError(0xc000009a), CodeWriteFailed, "", 0},
      {"unknown Win32", win32Error(112), CodeWriteFailed, "", 0},
      {"no progress", Error::New("multiple Read calls return no data or error"), CodeWriteFailed, "", 0},
      {"errno link", errnoError(ELOOP), CodeFileConflict, "reparse_point", 0},
      {"errno busy", errnoError(EBUSY), CodeFileConflict, "sharing_violation", 0},
  };
  for (const auto& c : cases) {
    Error got = modFileError(c.in);
    EXPECT_TRUE(HasCode(got, c.code)) << c.name << ": " << got.Message();
    EXPECT_EQ(CodeOf(got), c.code) << c.name;
    EXPECT_EQ(diagnosticTag(got), c.tag) << c.name;
    // Zero skips the check. The two errno conflict rows need that, because causeWin32 answers 0
    // for an errno cause.
    if (c.cause != 0) {
      EXPECT_EQ(causeWin32(got), c.cause) << c.name;
    }
  }
}

TEST(ModFileError, ContextEndsPassBare) {
  EXPECT_FALSE(modFileError(Error()));
  EXPECT_EQ(modFileError(Errorf("read: %w", ErrCanceled)), ErrCanceled);
  // The deadline wins although it is joined second, behind an error that would map to a conflict
  // by itself.
  EXPECT_EQ(modFileError(Join(win32Error(32), ErrDeadlineExceeded)), ErrDeadlineExceeded);
}

TEST(IsTransientFileBusy, RawAndMapped) {
  EXPECT_FALSE(IsTransientFileBusy(Error()));
  EXPECT_TRUE(IsTransientFileBusy(ntStatusError(0xc0000055)));
  EXPECT_TRUE(IsTransientFileBusy(win32Error(33)));
  EXPECT_TRUE(IsTransientFileBusy(modFileError(ntStatusError(0xc0000056))));
  // Access denied stays non-transient once mapped, while the mapped delete-pending status above is
  // transient with the same Win32 cause, 5.
  EXPECT_FALSE(IsTransientFileBusy(modFileError(win32Error(5))));
  // A bare conflict code has no tag or status to show that the condition may pass, so it is not
  // retried.
  EXPECT_FALSE(IsTransientFileBusy(CodeFileConflict.AsError()));
}

}  // namespace
}  // namespace qb::modmanager::executor
