#include "support/freed_secret_scan.h"

#include <dlfcn.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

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
constexpr std::size_t kMaxHits = 256;
constexpr std::size_t kMaxFrames = 24;

// The hook runs inside free on any thread: it reads only what was set
// before the scan started and writes only slots it claimed, and neither
// allocates nor calls an intercepted function.
struct hit {
  std::size_t secret = 0;
  std::size_t size = 0;
  std::size_t frames = 0;
  std::array<void*, kMaxFrames> pcs{};
};
struct scanState {
  std::atomic<bool> active{false};
  std::size_t count = 0;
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
  if (n == 0 || size < n) return false;
  for (std::size_t i = 0; i + n <= size; ++i) {
    if (block[i] != needle[0]) continue;
    std::size_t j = 1;
    while (j < n && block[i + j] == needle[j]) ++j;
    if (j == n) return true;
  }
  return false;
}

void onMalloc(const volatile void*, std::size_t) {}

void onFree(const volatile void* p) {
  if (p == nullptr || !state.active.load(std::memory_order_acquire)) return;
  const void* ptr = const_cast<const void*>(p);
  const std::size_t size = __sanitizer_get_allocated_size(ptr);
  const auto* block = static_cast<const unsigned char*>(ptr);
  for (std::size_t s = 0; s < state.count; ++s) {
    if (!holds(block, size, state.data[s], state.sizes[s])) continue;
    const std::size_t slot = state.hits.fetch_add(1, std::memory_order_relaxed);
    if (slot < kMaxHits) {
      hit& h = state.record[slot];
      h.secret = s;
      h.size = size;
      int thread = 0;
      h.frames = __asan_get_alloc_stack(const_cast<void*>(ptr), h.pcs.data(), kMaxFrames, &thread);
    }
    return;
  }
}

void installHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (__sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) == 0) {
      throw std::runtime_error("AddressSanitizer refused the allocator hooks");
    }
  });
}
#endif

std::string moduleOf(void* pc) {
  Dl_info info{};
  if (dladdr(pc, &info) == 0 || info.dli_fname == nullptr) return "?";
  char offset[32];
  std::snprintf(offset, sizeof offset, "+0x%zx",
                static_cast<std::size_t>(static_cast<char*>(pc) - static_cast<char*>(info.dli_fbase)));
  return std::string(info.dli_fname) + offset;
}

bool inHttpLibrary(const std::string& module) {
  for (const char* lib : {"libcurl", "libssl", "libcrypto", "libnghttp2"}) {
    if (module.find(lib) != std::string::npos) return true;
  }
  return false;
}

std::string symbolize(void* pc) {
#ifdef QB_FREED_SECRET_SCAN
  char text[512] = {};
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
  if (state.active.load()) throw std::runtime_error("a freed-secret scan is already running");
#ifdef QB_FREED_SECRET_SCAN
  installHooks();
#endif
  state.count = secrets_.size();
  for (std::size_t i = 0; i < secrets_.size(); ++i) {
    state.data[i] = reinterpret_cast<const unsigned char*>(secrets_[i].data());
    state.sizes[i] = secrets_[i].size();
  }
  state.hits.store(0);
  state.active.store(true, std::memory_order_release);
  running_ = true;
}

FreedSecretScan::~FreedSecretScan() {
  if (running_) (void)Stop();
}

std::vector<FreedSecretCopy> FreedSecretScan::Stop() {
  std::vector<FreedSecretCopy> out;
  if (!running_) return out;
  state.active.store(false, std::memory_order_release);
  running_ = false;
  const std::size_t total = state.hits.load();
  overflow_ = total > kMaxHits ? total - kMaxHits : 0;
  for (std::size_t i = 0; i < total && i < kMaxHits; ++i) {
    const hit& h = state.record[i];
    FreedSecretCopy copy{.secret = h.secret, .blockSize = h.size};
    copy.stack.assign(h.pcs.begin(), h.pcs.begin() + static_cast<std::ptrdiff_t>(h.frames));
    // Frame 0 is the allocator itself; frame 1 asked it for the block.
    if (h.frames > 1) copy.caller = moduleOf(h.pcs[1]);
    copy.inHttpLibraries = inHttpLibrary(copy.caller);
    out.push_back(std::move(copy));
  }
  state.count = 0;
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
