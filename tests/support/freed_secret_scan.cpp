/*
 * Searches for leftover copies of secrets in two separate ways. For freed blocks, a scan's
 * constructor publishes its secrets in one process-wide state, the allocator's free hook compares
 * each block being freed with them and fills fixed slots, and Stop turns those slots into results
 * that carry the allocating stack. For live memory, the process's mappings are listed from /proc
 * and their resident writable pages are read in chunks and searched, without touching that state.
 * The order matters in the first way: secrets must be in place before the active flag is raised,
 * and the flag lowered before they are wiped.
 */
#include "support/freed_secret_scan.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QB_FREED_SECRET_SCAN 1
#endif
#endif
#if !defined(QB_FREED_SECRET_SCAN) && defined(__SANITIZE_ADDRESS__)
#define QB_FREED_SECRET_SCAN 1
#endif

#ifdef QB_FREED_SECRET_SCAN
#include <sanitizer/allocator_interface.h>
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace qb::test {
namespace {

constexpr std::size_t kMaxSecrets = 8;
// The hook cannot allocate, so room is fixed; hits past it are counted but not kept.
constexpr std::size_t kMaxHits = 256;
constexpr std::size_t kMaxFrames = 24;

// The hook runs inside free on any thread: it reads only what was set
// before the scan started and writes only slots it claimed, and neither
// allocates nor calls an intercepted function.
struct hit {
  std::size_t secret = 0;
  std::size_t size = 0;
  std::size_t frames = 0;
  // Only the first frames entries belong to this hit. The slots are not cleared between scans, so
  // the rest may be left from an earlier one.
  std::array<void*, kMaxFrames> pcs{};
};
struct scanState {
  // The hooks stay installed once set, so this flag alone decides whether a free is searched.
  std::atomic<bool> active{false};
  std::size_t count = 0;
  // Borrowed pointers into the strings of the running FreedSecretScan, valid only while that
  // object keeps them.
  std::array<const unsigned char*, kMaxSecrets> data{};
  std::array<std::size_t, kMaxSecrets> sizes{};
  std::atomic<std::size_t> hits{0};
  std::array<hit, kMaxHits> record{};
};
scanState state;

#ifdef QB_FREED_SECRET_SCAN
// Only the allocator hooks search freed blocks, and they exist only where
// AddressSanitizer's allocator does.
bool holds(const unsigned char* block, std::size_t size, const unsigned char* needle, std::size_t n) {
  // An empty needle must stop here, because needle[0] is read below; a block shorter than the
  // needle cannot hold it.
  if (n == 0 || size < n) return false;
  // The last start tried is size - n: a 10-byte block and an 8-byte secret give starts 0, 1 and 2.
  for (std::size_t i = 0; i + n <= size; ++i) {
    if (block[i] != needle[0]) continue;
    std::size_t j = 1;
    while (j < n && block[i + j] == needle[j]) ++j;
    if (j == n) return true;
  }
  return false;
}

// Hooks are installed as a pair, so the malloc side needs a function even though only frees
// matter.
void onMalloc(const volatile void*, std::size_t) {}

void onFree(const volatile void* p) {
  // The acquire pairs with the constructor's release store: a thread that sees the flag set also
  // sees the count, pointers and sizes written before it.
  if (p == nullptr || !state.active.load(std::memory_order_acquire)) return;
  const void* ptr = const_cast<const void*>(p);
  const std::size_t size = __sanitizer_get_allocated_size(ptr);
  const auto* block = static_cast<const unsigned char*>(ptr);
  for (std::size_t s = 0; s < state.count; ++s) {
    if (!holds(block, size, state.data[s], state.sizes[s])) continue;
    // fetch_add gives each thread a slot of its own, so two frees at once never write the same
    // record.
    const std::size_t slot = state.hits.fetch_add(1, std::memory_order_relaxed);
    if (slot < kMaxHits) {
      hit& h = state.record[slot];
      h.secret = s;
      h.size = size;
      int thread = 0;
      h.frames = __asan_get_alloc_stack(const_cast<void*>(ptr), h.pcs.data(), kMaxFrames, &thread);
    }
    // One block gives one hit, for the first secret that matches: a block with secrets 0 and 2 is
    // recorded for 0 only.
    return;
  }
}

void installHooks() {
  // Installing again would make every free run the hook twice. If the install throws, the flag
  // stays unset and the next scan tries again.
  static std::once_flag once;
  std::call_once(once, [] {
    if (__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) == 0) {
      throw std::runtime_error("AddressSanitizer refused the allocator hooks");
    }
  });
}
#endif

// Gives the offset from the module's load base, which stays the same when the library is loaded
// elsewhere: pc 0x7f0000012340 with base 0x7f0000000000 gives "+0x12340".
std::string moduleOf(void* pc) {
  Dl_info info{};
  if (dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return "?";
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%zx",
                static_cast<std::size_t>(static_cast<char*>(pc) - static_cast<char*>(info.dli_fbase)));
  return std::string(info.dli_fname) + offset;
}

// Matches by substring, so a full path with a version and offset is recognised; the "?" of an
// unknown module is not, and counts as the tested code's own.
bool inHttpLibrary(const std::string& module) {
  for (const char* lib : {"libcurl", "libssl", "libcrypto", "libnghttp2"}) {
    if (module.find(lib) != std::string::npos) return true;
  }
  return false;
}

std::string symbolize(void* pc) {
#ifdef QB_FREED_SECRET_SCAN
  char text[512] = {};
  // Asks for the address, function and source location; the text is cut to fit the buffer.
  __sanitizer_symbolize_pc(pc, "%p %F %L", text, sizeof text);
  return text;
#else
  (void)pc;
  return {};
#endif
}

}  // namespace

bool FreedSecretScan::Available() {
#ifdef QB_FREED_SECRET_SCAN
  return true;
#else
  return false;
#endif
}

FreedSecretScan::FreedSecretScan(std::vector<std::string> secrets) : secrets_(std::move(secrets)) {
  if (!Available()) throw std::runtime_error("no AddressSanitizer: freed buffers cannot be scanned");
  if (secrets_.size() > kMaxSecrets) throw std::runtime_error("too many secrets for one scan");
  for (const std::string& s : secrets_) {
    if (s.size() < 8) throw std::runtime_error("a secret of fewer than 8 bytes would match by chance");
  }
  // There is a single global state, so a second scan would overwrite the pointers the hook is
  // reading.
  if (state.active.load()) throw std::runtime_error("a freed-secret scan is already running");
#ifdef QB_FREED_SECRET_SCAN
  installHooks();
#endif
  state.count = secrets_.size();
  for (std::size_t i = 0; i < secrets_.size(); ++i) {
    // Points at the member's strings, not the argument's, so secrets_ must not change until Stop
    // has run.
    state.data[i] = reinterpret_cast<const unsigned char*>(secrets_[i].data());
    state.sizes[i] = secrets_[i].size();
  }
  state.hits.store(0);
  // Must come last: from here any thread's free may read the state.
  state.active.store(true, std::memory_order_release);
  running_ = true;
}

FreedSecretScan::~FreedSecretScan() {
  // The hook compares against secrets_, so scanning ends before those bytes are wiped and
  // released.
  if (running_) (void)Stop();
  // The scan's own copies, so that a scan of live memory after it finds
  // only those of the code under test.
  for (std::string& s : secrets_) ::explicit_bzero(s.data(), s.size());
}

std::vector<FreedSecretCopy> FreedSecretScan::Stop() {
  std::vector<FreedSecretCopy> out;
  // A second call returns nothing and leaves Overflow() as the first call set it.
  if (!running_) return out;
  state.active.store(false, std::memory_order_release);
  running_ = false;
  const std::size_t total = state.hits.load();
  // With 300 hits, 256 are returned and 44 are reported as overflow.
  overflow_ = total > kMaxHits ? total - kMaxHits : 0;
  for (std::size_t i = 0; i < total && i < kMaxHits; ++i) {
    const hit& h = state.record[i];
    FreedSecretCopy copy{.secret = h.secret, .blockSize = h.size};
    copy.stack.assign(h.pcs.begin(), h.pcs.begin() + static_cast<std::ptrdiff_t>(h.frames));
    // Frame 0 is the allocator itself; frame 1 asked it for the block.
    if (h.frames > 1) copy.caller = moduleOf(h.pcs[1]);
    // With fewer than two frames caller is empty, so the copy counts as the tested code's own.
    copy.inHttpLibraries = inHttpLibrary(copy.caller);
    out.push_back(std::move(copy));
  }
  state.count = 0;
  return out;
}

namespace {

// The resident pages of [from, to) of the process: mincore for this one, the
// present bit of /proc/PID/pagemap for another (reading a page that is not
// there would only fault in a zero page, across terabytes of reserves).
bool residentPages(int pagemap, std::uintptr_t from, std::uintptr_t to, long page,
                   std::vector<unsigned char>& resident) {
  const std::size_t pages = (to - from) / static_cast<std::size_t>(page);
  resident.assign(pages, 0);
  if (pagemap < 0) return ::mincore(reinterpret_cast<void*>(from), to - from, resident.data()) == 0;
  std::vector<std::uint64_t> entries(std::min<std::size_t>(pages, 4096));
  for (std::size_t p = 0; p < pages;) {
    const std::size_t n = std::min(entries.size(), pages - p);
    // Pagemap holds one 8-byte entry per virtual page: with 4096-byte pages, address 0x10000 is
    // page 16 and its entry is at offset 128.
    const off_t at = static_cast<off_t>((from / static_cast<std::size_t>(page) + p) * sizeof(std::uint64_t));
    const ssize_t got = ::pread(pagemap, entries.data(), n * sizeof(std::uint64_t), at);
    if (got <= 0) return false;
    // A read may return fewer entries than asked for; the loop goes on after those received.
    const std::size_t read = static_cast<std::size_t>(got) / sizeof(std::uint64_t);
    for (std::size_t i = 0; i < read; ++i) resident[p + i] = (entries[i] >> 63) & 1;
    p += read;
  }
  return true;
}

std::vector<LiveSecretCopy> liveCopies(const std::string& proc, bool self, std::string_view secret) {
  if (secret.size() < 8) throw std::runtime_error("a secret of fewer than 8 bytes would match by chance");
  // Pages are read through the kernel (/proc/PID/mem), so that neither a
  // sanitizer's poisoned bytes nor an unmapped hole stops the scan, into a
  // buffer of its own mapping, which a scan of this process leaves out.
  const long page = ::sysconf(_SC_PAGESIZE);
  const std::size_t chunk = 64 * static_cast<std::size_t>(page);
  // The extra secret.size() bytes leave room for the tail carried over in front of a full chunk.
  void* raw = ::mmap(nullptr, chunk + secret.size(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::runtime_error("cannot map the scan's buffer");
  auto* buffer = static_cast<unsigned char*>(raw);
  const auto own = self ? reinterpret_cast<std::uintptr_t>(raw) : 0;
  const int mem = ::open((proc + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  const int pagemap = self ? -1 : ::open((proc + "/pagemap").c_str(), O_RDONLY | O_CLOEXEC);
  std::FILE* maps = std::fopen((proc + "/maps").c_str(), "re");
  if (mem < 0 || maps == nullptr || (!self && pagemap < 0)) {
    throw std::runtime_error("cannot read the memory of " + proc);
  }
  std::vector<std::string> lines;
  // The whole list is read before any scanning, so the mappings walked are those of one moment.
  for (char line[4096]; std::fgets(line, sizeof line, maps) != nullptr;) lines.emplace_back(line);
  std::fclose(maps);
  std::vector<LiveSecretCopy> found;
  std::vector<unsigned char> resident;
  for (std::string& line : lines) {
    if (!line.empty() && line.back() == '\n') line.pop_back();
    unsigned long from = 0, to = 0;
    char perms[5] = {};
    if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3) continue;
    // Writable memory only; the sanitizer's shadow and reserves are
    // terabytes of untouched pages, and no buffer is that large.
    if (perms[0] != 'r' || perms[1] != 'w' || to - from > (1UL << 32)) continue;
    if (line.find("[vvar") != std::string::npos || line.find("[vsyscall]") != std::string::npos) continue;
    // A mapping whose pages cannot be queried, such as one unmapped since the list was read, is
    // passed over.
    if (!residentPages(pagemap, from, to, page, resident)) continue;
    const std::size_t pages = resident.size();
    std::size_t carried = 0;  // the end of the last read, kept so that a copy across reads is found
    std::uintptr_t expected = 0;
    for (std::size_t p = 0; p < pages;) {
      const std::uintptr_t here = from + p * static_cast<std::size_t>(page);
      // Only bit 0 of a mincore entry is defined. A skipped page breaks contiguity, so the carried
      // tail is dropped.
      if ((resident[p] & 1) == 0 || (here >= own && here < own + chunk + secret.size())) {
        ++p;
        carried = 0;
        continue;
      }
      std::size_t n = 1;
      // Joins neighbouring resident pages into one read of at most 64 pages, ending before the
      // scan's own buffer.
      while (p + n < pages && (resident[p + n] & 1) != 0 && n * static_cast<std::size_t>(page) < chunk) {
        const std::uintptr_t next = from + (p + n) * static_cast<std::size_t>(page);
        if (next >= own && next < own + chunk + secret.size()) break;
        ++n;
      }
      const std::uintptr_t at = from + p * static_cast<std::size_t>(page);
      // Without this, a tail from before a gap or short read could join with bytes that do not
      // follow it in memory and form a false match.
      if (at != expected) carried = 0;
      const std::size_t size = n * static_cast<std::size_t>(page);
      const ssize_t got = ::pread(mem, buffer + carried, size, static_cast<off_t>(at));
      p += n;
      if (got <= 0) {
        carried = 0;
        continue;
      }
      const std::size_t have = carried + static_cast<std::size_t>(got);
      for (std::size_t i = 0; i + secret.size() <= have; ++i) {
        if (buffer[i] == static_cast<unsigned char>(secret[0]) &&
            std::memcmp(buffer + i, secret.data(), secret.size()) == 0) {
          // buffer[0] stands for address at - carried: with at 0x5000, 31 bytes carried and i 21,
          // the copy starts at 0x4ff6, in the previous read.
          found.push_back({.address = at - carried + i, .mapping = line});
        }
      }
      // One byte less than the secret is kept: enough to complete a copy that straddles two reads,
      // too little to report a whole one twice.
      const std::size_t keep = std::min(have, secret.size() - 1);
      std::memmove(buffer, buffer + have - keep, keep);
      carried = keep;
      expected = at + static_cast<std::size_t>(got);
    }
  }
  ::close(mem);
  if (pagemap >= 0) ::close(pagemap);
  ::explicit_bzero(buffer, chunk + secret.size());
  ::munmap(raw, chunk + secret.size());
  return found;
}

}  // namespace

std::vector<LiveSecretCopy> LiveSecretCopies(std::string_view secret) {
  return liveCopies("/proc/self", true, secret);
}

std::vector<LiveSecretCopy> LiveSecretCopiesIn(pid_t pid, std::string_view secret) {
  return liveCopies("/proc/" + std::to_string(pid), false, secret);
}

std::string DescribeLiveCopies(const std::vector<LiveSecretCopy>& copies) {
  std::string out;
  char at[32];
  for (const LiveSecretCopy& c : copies) {
    std::snprintf(at, sizeof at, "0x%lx", static_cast<unsigned long>(c.address));
    out += std::string("a live copy at ") + at + " in " + c.mapping + "\n";
  }
  return out;
}

std::size_t OwnCopies(const std::vector<FreedSecretCopy>& copies) {
  std::size_t n = 0;
  for (const FreedSecretCopy& c : copies) n += c.inHttpLibraries ? 0 : 1;
  return n;
}

std::string DescribeCopies(const std::vector<FreedSecretCopy>& copies, bool symbolized) {
  std::string out;
  for (const FreedSecretCopy& c : copies) {
    out += "secret " + std::to_string(c.secret) + " in a freed block of " + std::to_string(c.blockSize) +
           " bytes" + (c.inHttpLibraries ? " (the HTTP stack's own)" : "") + ", allocated by " + c.caller;
    // The short form never calls the symbolizer.
    if (!symbolized) {
      out += "\n";
      continue;
    }
    out += " at:\n";
    for (void* pc : c.stack) out += "    " + symbolize(pc) + "\n";
  }
  return out;
}

}  // namespace qb::test
