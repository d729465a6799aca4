// Scope guards of the layer's Linux sources: a descriptor closed and an ACL
// freed when the step that took them returns, whichever way it returns.
#pragma once

#include <sys/acl.h>
#include <unistd.h>

namespace qb::platform::detail {

struct fdHolder {
  int fd = -1;
  ~fdHolder() {
    if (fd >= 0) ::close(fd);
  }
};

struct aclHolder {
  acl_t acl = nullptr;
  ~aclHolder() {
    if (acl != nullptr) acl_free(acl);
  }
};

}  // namespace qb::platform::detail
