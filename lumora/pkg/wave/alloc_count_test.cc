// Counts every allocation of the test program, so tests can check that an operation allocates
// nothing. Kept in its own file so that no caller sees malloc and free through the replaced
// operators (GCC would take that for a mismatched new and delete).
#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long> allocations{0};
}  // namespace

namespace lumora::wave::testing {
long allocationCount() { return allocations.load(std::memory_order_relaxed); }
}  // namespace lumora::wave::testing

void* operator new(size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
