// The whole security of one file or directory as one value with a text
// form, read and written through its open handle: owner, group, the POSIX
// access list and, for a directory, the default list its new children
// inherit. This is what the native mod layer records of an object before a
// game run and puts back afterwards, so the text must come back from a
// parse exactly as it was rendered.
//
// Text form: "O:<uid>G:<gid>D:P(<access list>)", then for a directory with
// a default list "I:(<default list>)"; the lists as AclText renders them,
// entries in the kernel's order. "D:P" says that the access list is the
// object's own: on Linux no list ever follows a parent after creation.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error/error.h"
#include "platform/managed_security.h"

namespace qb::platform {

struct SecurityDescriptor {
  std::uint32_t owner = 0;
  std::uint32_t group = 0;
  std::vector<AclEntry> access;
  std::vector<AclEntry> defaults;
  friend bool operator==(const SecurityDescriptor&, const SecurityDescriptor&) = default;
};

std::string DescriptorText(const SecurityDescriptor& descriptor);

// The strict reader of DescriptorText: anything DescriptorText would not
// render (another order, a duplicate or missing required entry, a mask
// missing beside named entries) is an error.
Result<SecurityDescriptor> ParseDescriptorText(std::string_view text);

// Owner, group and lists of the object open at fd.
Result<SecurityDescriptor> ReadDescriptor(int fd);

// Which parts WriteDescriptor writes.
struct DescriptorParts {
  bool owner = false;
  bool group = false;
  bool lists = false;  // the access list and, on a directory, the default list
};

// Writes the chosen parts to the object open at fd: owner and group in one
// change (set-id bits are cleared on a file whose owner changes), then the
// access list, then the default list of a directory (removed when empty).
Error WriteDescriptor(int fd, const SecurityDescriptor& descriptor, DescriptorParts parts);

// The entries in the kernel's order: owner, named users by id, owning
// group, named groups by id, mask, others.
void SortAclEntries(std::vector<AclEntry>& entries);

}  // namespace qb::platform
