// The platform adapter's question whether an instance's mod files are under
// local protection, answered from the mod journal once local mod management
// is open. The adapter is made before the journal is, so it holds this
// lookup from the start; until the journal is bound nothing is protected.
//
//   auto protection = std::make_shared<localModProtectionLookup>();
//   options.LocalModProtection = protection->Lookup();   // to the adapter
//   protection->Bind(*modOptions.Journal);               // once opened
#pragma once

#include <memory>
#include <string_view>

#include "base/context/context.h"
#include "base/error/error.h"
#include "base/sync/fill_once.h"
#include "gamehost/running/platform/adapter.h"

namespace qb::modmanager::journal {
class Journal;  // modmanager/persistence/journal/journal.h
}  // namespace qb::modmanager::journal

namespace qb::desktop::service {

class localModProtectionLookup : public std::enable_shared_from_this<localModProtectionLookup> {
 public:
  // The journal must outlive every later call. Bound once: a second
  // journal would answer for files the first one protects.
  Error Bind(modmanager::journal::Journal& journal) { return journal_.Fill(&journal); }
  // Protected for a complete record; protected with MOD_RECOVERY_REQUIRED
  // for a pending one; not protected without one (or an invalid ID);
  // another read failure is returned with the record counted as protected,
  // so that nothing opens the files on a guess.
  gamehost::hostplatform::LocalModProtection operator()(const Context& ctx, std::string_view instance) const;
  // The adapter's callback over this lookup; it keeps the lookup alive.
  gamehost::hostplatform::LocalModProtectionLookup Lookup();

 private:
  sync::FillOnce<modmanager::journal::Journal*> journal_{
      Error::New("the mod protection lookup is already bound to a journal")};
};

}  // namespace qb::desktop::service
