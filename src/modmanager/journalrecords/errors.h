// The errors the journal answers with that its callers test for.
#pragma once

#include "base/error/error.h"
#include "modmanager/domain/errors.h"

namespace qb::modmanager::journal {

// A write that would contradict what is stored.
inline const domain::ErrorCode ErrConflict = domain::CodeOperationConflict;
inline const Error ErrCancelRequested = Error::New("模组操作已请求取消");

}  // namespace qb::modmanager::journal
