// Counts the heap that the C allocator hands out, so that a benchmark can report the peak heap
// of one phase whichever allocation interface the measured code uses: operator new, malloc or
// realloc. glibc's public allocation functions are replaced by wrappers around its own
// implementations that add and subtract each block's usable size. Include in exactly one
// translation unit of a program; not under a sanitizer, which replaces these functions itself.
// glibc only.
#pragma once

#include <malloc.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t) noexcept;
void* __libc_calloc(std::size_t, std::size_t) noexcept;
void* __libc_realloc(void*, std::size_t) noexcept;
void* __libc_memalign(std::size_t, std::size_t) noexcept;
void* __libc_valloc(std::size_t) noexcept;
void* __libc_pvalloc(std::size_t) noexcept;
void __libc_free(void*) noexcept;
}

namespace tavik_bench {

// Signed, so that a block allocated before the counting began and freed during it cannot wrap.
inline std::atomic<long long> g_heap_current{0};
inline std::atomic<long long> g_heap_peak{0};

// Restarts the peak at the current use; returns the current use.
inline long long reset_peak() {
  const long long now = g_heap_current.load();
  g_heap_peak = now;
  return now;
}
inline long long peak_bytes() { return g_heap_peak; }

inline void count_block(void* p) noexcept {
  if (!p) return;
  const long long now = g_heap_current += static_cast<long long>(malloc_usable_size(p));
  long long peak = g_heap_peak;
  while (now > peak && !g_heap_peak.compare_exchange_weak(peak, now)) {
  }
}

inline void uncount_block(void* p) noexcept {
  if (p) g_heap_current -= static_cast<long long>(malloc_usable_size(p));
}

inline void* counted(void* p) noexcept {
  count_block(p);
  return p;
}

}  // namespace tavik_bench

extern "C" {

void* malloc(std::size_t n) noexcept { return tavik_bench::counted(__libc_malloc(n)); }
void* calloc(std::size_t k, std::size_t n) noexcept {
  return tavik_bench::counted(__libc_calloc(k, n));
}
void free(void* p) noexcept {
  tavik_bench::uncount_block(p);
  __libc_free(p);
}

// A failed realloc leaves the block as it was; realloc(p, 0) frees p and returns null.
void* realloc(void* p, std::size_t n) noexcept {
  const std::size_t old = p ? malloc_usable_size(p) : 0;
  void* q = __libc_realloc(p, n);
  if (q || n == 0) tavik_bench::g_heap_current -= static_cast<long long>(old);
  return tavik_bench::counted(q);
}
void* reallocarray(void* p, std::size_t k, std::size_t n) noexcept {
  if (n != 0 && k > SIZE_MAX / n) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(p, k * n);
}

void* memalign(std::size_t align, std::size_t n) noexcept {
  return tavik_bench::counted(__libc_memalign(align, n));
}
void* aligned_alloc(std::size_t align, std::size_t n) noexcept { return memalign(align, n); }
int posix_memalign(void** out, std::size_t align, std::size_t n) noexcept {
  if (align % sizeof(void*) != 0 || (align & (align - 1)) != 0) return EINVAL;
  void* p = memalign(align, n);
  if (!p) return ENOMEM;
  *out = p;
  return 0;
}
void* valloc(std::size_t n) noexcept { return tavik_bench::counted(__libc_valloc(n)); }
void* pvalloc(std::size_t n) noexcept { return tavik_bench::counted(__libc_pvalloc(n)); }

}  // extern "C"
