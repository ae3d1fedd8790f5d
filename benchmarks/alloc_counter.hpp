// Counts the bytes that operator new hands out, so that a benchmark can report the peak heap use
// of one phase. Include in exactly one translation unit of a program.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace tavik_bench {

inline std::atomic<std::size_t> g_current{0};
inline std::atomic<std::size_t> g_peak{0};

// Restarts the peak at the current use; returns the current use.
inline std::size_t reset_peak() {
  g_peak = g_current.load();
  return g_current;
}
inline std::size_t peak_bytes() { return g_peak; }

inline void* counted_alloc(std::size_t n) {
  // The size is kept in front of the block so that delete can subtract it.
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<std::size_t*>(p) = n;
  const std::size_t now = g_current += n;
  std::size_t peak = g_peak;
  while (now > peak && !g_peak.compare_exchange_weak(peak, now)) {
  }
  return static_cast<char*>(p) + 16;
}

inline void counted_free(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_current -= *reinterpret_cast<std::size_t*>(base);
  std::free(base);
}

// Over-aligned blocks: the original pointer and the size sit just below the aligned address.
inline void* counted_alloc_aligned(std::size_t n, std::size_t align) {
  char* raw = static_cast<char*>(counted_alloc(n + align + 16));
  char* p = reinterpret_cast<char*>(
      (reinterpret_cast<std::uintptr_t>(raw) + 16 + align - 1) & ~(std::uintptr_t(align) - 1));
  reinterpret_cast<void**>(p)[-1] = raw;
  return p;
}

inline void counted_free_aligned(void* p) noexcept {
  if (p) counted_free(reinterpret_cast<void**>(p)[-1]);
}

}  // namespace tavik_bench

void* operator new(std::size_t n, std::align_val_t a) {
  return tavik_bench::counted_alloc_aligned(n, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t) noexcept { tavik_bench::counted_free_aligned(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  tavik_bench::counted_free_aligned(p);
}
void* operator new(std::size_t n) { return tavik_bench::counted_alloc(n); }
void* operator new[](std::size_t n) { return tavik_bench::counted_alloc(n); }
void operator delete(void* p) noexcept { tavik_bench::counted_free(p); }
void operator delete[](void* p) noexcept { tavik_bench::counted_free(p); }
void operator delete(void* p, std::size_t) noexcept { tavik_bench::counted_free(p); }
void operator delete[](void* p, std::size_t) noexcept { tavik_bench::counted_free(p); }
