/*
 * Turns a security descriptor into text and back, and copies it between memory and an open file or
 * directory. Parsing consumes one string_view from the front: owner, group, access list, then an
 * optional default list. A list is split into entries first and judged as a whole afterwards,
 * because order, duplicates and the mask rule can't be seen in a single entry. Writing goes from
 * owner and group to the lists and returns at the first error, with the parts written before it
 * left changed.
 */
#include "platform/security_descriptor.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "platform/sys_error.h"

namespace qb::platform {
namespace {

using Tag = AclEntry::Tag;

// The parser's refusals share this one error, so a caller learns that the text is bad but not
// where.
const Error ErrBadDescriptor = Error::New("malformed security descriptor text");

bool named(Tag tag) { return tag == Tag::User || tag == Tag::Group; }

Result<std::uint32_t> parseNumber(std::string_view text) {
  std::uint32_t value = 0;
  // A leading zero is refused because "007" would render back as "7"; a lone "0" passes.
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return Fail(ErrBadDescriptor);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Catches overflow (4294967296 does not fit in 32 bits) and leftover characters, as in "12x".
  if (ec != std::errc() || end != text.data() + text.size()) return Fail(ErrBadDescriptor);
  return value;
}

Result<AclEntry> parseEntry(std::string_view text) {
  // "u:1000:r-x", "u::rwx", "m::r-x"
  if (text.size() < 6) return Fail(ErrBadDescriptor);
  const std::size_t second = text.find(':', 2);
  // The size test leaves exactly three permission letters after the second colon: in "u:1000:r-x"
  // that colon is at 6 and the size is 10. It also keeps perms[0] to perms[2] in range below.
  if (text[1] != ':' || second == std::string_view::npos || text.size() != second + 4) return Fail(ErrBadDescriptor);
  const std::string_view id = text.substr(2, second - 2);
  AclEntry e;
  switch (text[0]) {
    case 'u': e.tag = id.empty() ? Tag::UserObj : Tag::User; break;
    case 'g': e.tag = id.empty() ? Tag::GroupObj : Tag::Group; break;
    case 'm': e.tag = Tag::Mask; break;
    case 'o': e.tag = Tag::Other; break;
    default: return Fail(ErrBadDescriptor);
  }
  if (!id.empty()) {
    // Only users and groups take an id, so "m:5:r-x" is refused.
    if (!named(e.tag)) return Fail(ErrBadDescriptor);
    e.id = QB_TRY(parseNumber(id));
  }
  const std::string_view perms = text.substr(second + 1);
  constexpr char kLetters[] = {'r', 'w', 'x'};
  constexpr std::uint32_t kBits[] = {kAclRead, kAclWrite, kAclExecute};
  // Each letter counts only in its own place: "r-x" sets read and execute, while "xwr" fails at
  // its first letter.
  for (int i = 0; i < 3; ++i) {
    if (perms[i] == kLetters[i]) {
      e.perms |= kBits[i];
    } else if (perms[i] != '-') {
      return Fail(ErrBadDescriptor);
    }
  }
  return e;
}

int rank(Tag tag) {
  switch (tag) {
    case Tag::UserObj: return 0;
    case Tag::User: return 1;
    case Tag::GroupObj: return 2;
    case Tag::Group: return 3;
    case Tag::Mask: return 4;
    case Tag::Other: return 5;
  }
  return 6;
}

// What a valid list looks like as the kernel reports it: one owner, group
// and other entry, named entries unique and ordered, a mask exactly when
// there is a named entry.
bool wellFormed(const std::vector<AclEntry>& entries) {
  std::vector<AclEntry> sorted = entries;
  SortAclEntries(sorted);
  // Once the order is known to be right, duplicates are neighbours, so the loop need only compare
  // an entry with the one before it.
  if (sorted != entries) return false;
  int owners = 0, groups = 0, masks = 0, others = 0, names = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const AclEntry& e = entries[i];
    if (i > 0 && entries[i - 1].tag == e.tag && (!named(e.tag) || entries[i - 1].id == e.id)) return false;
    owners += e.tag == Tag::UserObj;
    groups += e.tag == Tag::GroupObj;
    masks += e.tag == Tag::Mask;
    others += e.tag == Tag::Other;
    names += named(e.tag);
  }
  // With "u::rwx,u:5:r--,g::---,o::---" names is 1 and masks is 0, so the list is refused.
  return owners == 1 && groups == 1 && others == 1 && masks == (names > 0 ? 1 : 0);
}

// Advances the caller's text past the closing bracket, so the next part is read from where this
// one ended.
Result<std::vector<AclEntry>> parseList(std::string_view& text, std::string_view prefix) {
  if (!text.starts_with(prefix)) return Fail(ErrBadDescriptor);
  text.remove_prefix(prefix.size());
  const std::size_t close = text.find(')');
  if (close == std::string_view::npos) return Fail(ErrBadDescriptor);
  std::string_view body = text.substr(0, close);
  text.remove_prefix(close + 1);
  std::vector<AclEntry> out;
  // The body runs through parseEntry at least once, so "()" and a trailing comma fail on an empty
  // entry and a returned list is never empty.
  while (true) {
    const std::size_t comma = body.find(',');
    out.push_back(QB_TRY(parseEntry(body.substr(0, comma))));
    if (comma == std::string_view::npos) break;
    body.remove_prefix(comma + 1);
  }
  if (!wellFormed(out)) return Fail(ErrBadDescriptor);
  return out;
}

}  // namespace

void SortAclEntries(std::vector<AclEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const AclEntry& a, const AclEntry& b) {
    if (rank(a.tag) != rank(b.tag)) return rank(a.tag) < rank(b.tag);
    return a.id < b.id;
  });
}

std::string DescriptorText(const SecurityDescriptor& d) {
  std::string out = "O:" + std::to_string(d.owner) + "G:" + std::to_string(d.group) + "D:P(" + AclText(d.access) + ")";
  // An empty default list is left out altogether, since the parser refuses "I:()".
  if (!d.defaults.empty()) out += "I:(" + AclText(d.defaults) + ")";
  return out;
}

Result<SecurityDescriptor> ParseDescriptorText(std::string_view text) {
  SecurityDescriptor d;
  if (!text.starts_with("O:")) return Fail(ErrBadDescriptor);
  text.remove_prefix(2);
  const std::size_t g = text.find("G:");
  if (g == std::string_view::npos) return Fail(ErrBadDescriptor);
  d.owner = QB_TRY(parseNumber(text.substr(0, g)));
  text.remove_prefix(g + 2);
  const std::size_t dacl = text.find("D:");
  if (dacl == std::string_view::npos) return Fail(ErrBadDescriptor);
  d.group = QB_TRY(parseNumber(text.substr(0, dacl)));
  // "D:" stays in the text so that parseList can match "D:P(" in full.
  text.remove_prefix(dacl);
  d.access = QB_TRY(parseList(text, "D:P("));
  if (!text.empty()) d.defaults = QB_TRY(parseList(text, "I:("));
  if (!text.empty()) return Fail(ErrBadDescriptor);
  return d;
}

Result<SecurityDescriptor> ReadDescriptor(int fd) {
  ObjectSecurity sec = QB_TRY(ReadObjectSecurity(fd));
  return SecurityDescriptor{sec.uid, sec.gid, std::move(sec.access), std::move(sec.defaults)};
}

Error WriteDescriptor(int fd, const SecurityDescriptor& d, DescriptorParts parts) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("stat object", errno);
  if (parts.owner || parts.group) {
    // An id of -1 tells fchown to leave that one unchanged.
    const uid_t uid = parts.owner ? d.owner : static_cast<uid_t>(-1);
    const gid_t gid = parts.group ? d.group : static_cast<gid_t>(-1);
    if (::fchown(fd, uid, gid) != 0) return SysError("set owner and group", errno);
    // The mode is the one read before the fchown, so the bits to clear are known whatever the
    // kernel has already dropped.
    if (parts.owner && !S_ISDIR(st.st_mode) && (st.st_mode & (S_ISUID | S_ISGID)) != 0 &&
        ::fchmod(fd, st.st_mode & 07777 & ~(S_ISUID | S_ISGID)) != 0) {
      return SysError("clear set-id bits", errno);
    }
  }
  if (!parts.lists) return {};
  // The list comes after the fchmod because a mode change also rewrites entries of the access
  // list.
  QB_CHECK(WriteAccessList(fd, d.access));
  if (!S_ISDIR(st.st_mode)) return {};
  return d.defaults.empty() ? RemoveDefaultList(fd) : WriteDefaultList(fd, d.defaults);
}

}  // namespace qb::platform
