// The errors the journal answers with that its callers test for.
#pragma once

#include "base/error/error.h"
#include "base/sqlite/sqlite.h"
#include "modmanager/domain/errors.h"

namespace qb::modmanager::journal {

// A write that would contradict what is stored.
inline const domain::ErrorCode ErrConflict = domain::CodeOperationConflict;
inline const Error ErrCancelRequested = Error::New("模组操作已请求取消");
// What a read of the journal answers when the record it asks for is not
// stored, and what the executors' ports on the journal answer for none. It
// wraps sqlite::ErrNoRows, whose text it keeps, so Is(err, sqlite::ErrNoRows)
// still holds inside the journal; the journal's connection answers it for
// every read without a row (sqlite::Options::no_rows).
inline const Error ErrNotFound = Errorf("%w", sqlite::ErrNoRows);

}  // namespace qb::modmanager::journal
