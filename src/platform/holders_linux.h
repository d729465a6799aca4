// What the layer's Linux sources share: scope guards that close a descriptor
// and free an ACL whichever way the step that took them returns, an
// account's name for messages, and the lookup of a named ACL entry.
#pragma once

#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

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

// Owned by root or the service, and no write bit for the group class (the
// mask, where an access list names others) or for others: no other account
// can put anything in the folder or change the file.
inline bool onlyTheServiceWrites(const struct stat& st) {
  return (st.st_uid == 0 || st.st_uid == ::geteuid()) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A folder that may lie above one of those: one of those itself, or a sticky
// folder of root's that others may write (/tmp), in which no other account
// can rename or remove what root or the service made.
inline bool mayLieAboveTrusted(const struct stat& st) {
  return onlyTheServiceWrites(st) || ((st.st_mode & S_ISVTX) != 0 && st.st_uid == 0);
}

// An account as messages name it: "uid 1000 (ann)", or "uid 1000" for a
// uid no account has.
inline std::string accountName(uid_t uid) {
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return "uid " + std::to_string(uid);
  }
  return "uid " + std::to_string(uid) + " (" + pw.pw_name + ")";
}

// The named entry of tag for id in acl, or null.
inline acl_entry_t findNamed(acl_t acl, acl_tag_t tag, id_t id) {
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY; acl_get_entry(acl, which, &entry) == 1; which = ACL_NEXT_ENTRY) {
    acl_tag_t t;
    if (acl_get_tag_type(entry, &t) != 0 || t != tag) continue;
    void* q = acl_get_qualifier(entry);
    if (q == nullptr) continue;
    bool same = *static_cast<id_t*>(q) == id;
    acl_free(q);
    if (same) return entry;
  }
  return nullptr;
}

}  // namespace qb::platform::detail
