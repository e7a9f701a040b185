# How the program's own code is hardened: the protections distributions build their packages
# with. The C library and OpenSSL linked into the static executable come hardened from Debian; the
# code that parses every byte from the service, the proxy and the terminal is ours, and gets the
# same. Included by CMakeLists.txt before any target, so that the layers' libraries, the
# executables, the tests and the tools are all built alike. scripts/check-hardening reads the
# release executables to show that each protection made it into the binary.
#
# The sanitizer and fuzz builds have checks of their own that subsume most of these (ASan's
# redzones catch what a canary or FORTIFY would, later and with less to say); they keep only the
# libstdc++ assertions, which check what the sanitizers cannot see: an index into a container
# within its capacity but past its size, front() of an empty one, an out-of-range optional.
add_compile_definitions(_GLIBCXX_ASSERTIONS)
if(TOVU_SANITIZE OR TOVU_FUZZ)
  return()
endif()

# Bounds-checked forms (__memcpy_chk, __read_chk, ...) of the C library's calls wherever the
# compiler knows the size of the destination, level 3 also where it is known only at run time.
# FORTIFY needs optimisation (the C library's headers warn without it, and -Werror makes that an
# error), so Debug builds go without. -U first: a caller's CXXFLAGS (dpkg-buildflags') may already
# define it at another level.
add_compile_options(-U_FORTIFY_SOURCE
  $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=3>)
# A canary in every function with an array or an address-taken local; probes on every page of a
# large stack frame, so that no frame can step over the guard page into another mapping.
add_compile_options(-fstack-protector-strong -fstack-clash-protection)
# Every local of trivial type that the code leaves uninitialised starts as zero: a path that reads
# one before writing it (bytes sent, a length used) reads zero instead of what an earlier call left
# on the stack. Measured on the release build: 28 bytes more code (26 arrays zeroed), no change in
# size once stripped, and no difference in bulk, paced or start-up figures that the benchmarks can
# tell from noise (bench/RESULTS.md). GCC still warns about such a read where it sees one
# (-Wuninitialized); only valgrind's run of the benchmarks (make bench) no longer sees one on the
# stack.
add_compile_options(-ftrivial-auto-var-init=zero)
# Control-flow protection. On aarch64, return addresses are signed (PAC: paciasp/autiasp) and
# indirect branch targets are marked (BTI). On x86_64, indirect branch targets get endbr64 and
# returns are shadow-stack-ready (CET); the linker marks an executable as CET-capable only when
# every object in it is, and Debian 12's libc.a is not, so the static executable is not marked and
# the kernel does not enforce it: the instructions are there for the day the C library is.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "^(x86_64|AMD64|amd64)$")
  add_compile_options(-fcf-protection=full)
elseif(CMAKE_SYSTEM_PROCESSOR MATCHES "^(aarch64|arm64)$")
  add_compile_options(-mbranch-protection=standard)
endif()
# Relocations applied at start and then made read-only, GOT included (full RELRO, BIND_NOW); the
# stack never executable, whatever an object's note says.
add_link_options(-Wl,-z,relro -Wl,-z,now -Wl,-z,noexecstack)
