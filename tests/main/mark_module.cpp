// A shared object that creates the file TOVU_MARK as soon as it is loaded, whatever loads it: the
// tests place it where a name service switch or an OpenSSL configuration would load a module
// from, and the file shows that it was loaded. It needs no C library, so that it loads into a
// process that has none of its own to share.

namespace {

long Syscall(long number, long a, long b, long c, long d) {
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  long result;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return result;
#elif defined(__aarch64__)
  register long x8 asm("x8") = number;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3) : "memory");
  return x0;
#else
#error "no system call sequence for this architecture"
#endif
}

#if defined(__x86_64__)
constexpr long kOpenat = 257, kClose = 3;
#else
constexpr long kOpenat = 56, kClose = 57;
#endif
constexpr long kAtCwd = -100, kWriteCreate = 01 | 0100;

__attribute__((constructor)) void LeaveMark() {
  const long fd = Syscall(kOpenat, kAtCwd, reinterpret_cast<long>(TOVU_MARK), kWriteCreate, 0644);
  if (fd >= 0) Syscall(kClose, fd, 0, 0, 0);
}

}  // namespace
