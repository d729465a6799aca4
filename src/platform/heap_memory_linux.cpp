#include "platform/heap_memory.h"

#include <malloc.h>

namespace qb::platform {

// glibc keeps freed memory in each thread's arena; malloc_trim hands back
// the free pages inside every arena, not only the free top of the main one.
void ReleaseFreeHeapMemory() { (void)::malloc_trim(0); }

}  // namespace qb::platform
