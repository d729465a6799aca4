/*
 * Feeds the hash one row at a time through a reused line buffer, so the text of a whole tree is
 * never held in memory.
 */
#include "modmanager/managedpaths/tree_digest.h"

#include "base/crypto/sha256.h"
#include "base/encoding/hex.h"

namespace qb::modmanager::managedpaths {

std::string workshopTreeDigest(std::span<const WorkshopFile> files) {
  crypto::Sha256 h;
  std::string line;
  for (const WorkshopFile& f : files) {
    line.assign(f.Path);
    line += '\t';
    line += std::to_string(f.Size);
    line += '\t';
    line += f.SHA256;
    line += '\n';
    h.Update(line);
  }
  const crypto::Sha256Digest d = h.Final();
  // ByteView passes the raw digest bytes to the hex encoder.
  return encoding::HexEncode(encoding::ByteView(d));
}

}  // namespace qb::modmanager::managedpaths
