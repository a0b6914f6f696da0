// Linked into every fuzz harness: the global allocation functions keep count
// of the bytes alive, and an input that makes a harness hold more than the
// limit (1 GiB, or QUORLIN_FUZZ_ALLOC_LIMIT bytes) aborts the run as a
// finding. Hostile volumes that make a reader allocate without bound are
// then found by the fuzzer, not by hand.
#include <malloc.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

std::atomic<size_t> g_live{0};

size_t limit() {
  static const size_t value = [] {
    const char* v = std::getenv("QUORLIN_FUZZ_ALLOC_LIMIT");
    return v && *v ? static_cast<size_t>(std::strtoull(v, nullptr, 10)) : size_t{1} << 30;
  }();
  return value;
}

void* counted(void* p) {
  if (!p) return nullptr;
  const size_t now = g_live.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  if (now > limit()) {
    std::fprintf(stderr, "fuzz harness holds %zu bytes, more than its limit of %zu\n", now, limit());
    std::abort();
  }
  return p;
}

void uncounted(void* p) {
  if (!p) return;
  g_live.fetch_sub(malloc_usable_size(p));
  std::free(p);
}

void* get(size_t n) {
  void* p = counted(std::malloc(n ? n : 1));
  if (!p) throw std::bad_alloc();
  return p;
}

void* get_aligned(size_t n, std::align_val_t a) {
  const size_t al = static_cast<size_t>(a);
  // aligned_alloc wants a whole number of alignments, and at least one.
  const size_t rounded = n == 0 ? al : (n + al - 1) / al * al;
  void* p = counted(std::aligned_alloc(al, rounded));
  if (!p) throw std::bad_alloc();
  return p;
}

}  // namespace

void* operator new(size_t n) { return get(n); }
void* operator new[](size_t n) { return get(n); }
void* operator new(size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void* operator new[](size_t n, const std::nothrow_t&) noexcept { return counted(std::malloc(n ? n : 1)); }
void* operator new(size_t n, std::align_val_t a) { return get_aligned(n, a); }
void* operator new[](size_t n, std::align_val_t a) { return get_aligned(n, a); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, size_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t) noexcept { uncounted(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { uncounted(p); }
void operator delete(void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::align_val_t) noexcept { uncounted(p); }
void operator delete(void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
void operator delete[](void* p, size_t, std::align_val_t) noexcept { uncounted(p); }
