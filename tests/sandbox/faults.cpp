// The checks are turned on here, before any header: this file must catch its own faults in every
// build, hardened or not. FORTIFY needs the optimiser (tests/CMakeLists.txt builds this file at
// -O2), and the canary comes from -fstack-protector-all there.
#undef _FORTIFY_SOURCE
#define _FORTIFY_SOURCE 3
#ifndef _GLIBCXX_ASSERTIONS
#define _GLIBCXX_ASSERTIONS 1
#endif

#include "sandbox/faults.hpp"

#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

namespace faults {

namespace {

// Sizes and pointers the compiler cannot see through, so that each fault is met when the code
// runs, not refused when it is compiled.
volatile std::size_t g_past = 64;

void Throw() { throw std::runtime_error("nobody catches this"); }

}  // namespace

void OverflowABuffer() {
  char to[16];
  const char from[64] = "x";
  std::memcpy(to, from, g_past);
  volatile char keep = to[0];
  (void)keep;
}

void IndexPastTheEnd() {
  std::vector<int> v(4);
  volatile int keep = v[g_past];
  (void)keep;
}

[[gnu::noinline]] void SmashTheStack() {
  char local[16];
  volatile char* at = local;
  for (std::size_t i = 0; i < g_past; ++i) at[i] = 'x';
}

void FreeTwice() {
  void* volatile block = std::malloc(32);
  std::free(block);
  std::free(block);
}

void ThrowUncaught() {
  // An exception may not leave a noexcept function: std::terminate is called at once, before
  // any caller (the test framework's catch among them) is searched.
  []() noexcept { Throw(); }();
}

}  // namespace faults
