# Cross build for 64-bit ARM Linux with Debian's cross toolchain (crossbuild-essential-arm64)
# and the arm64 development packages installed through multiarch (libssl-dev:arm64).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)
# Libraries of the target only; headers and programs may come from the build machine (Boost is
# header-only and the same for every architecture).
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
set(CMAKE_FIND_ROOT_PATH / /usr/aarch64-linux-gnu)
# The emulator that runs the target's programs on the build machine.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
# pkg-config must describe the target's libraries, not the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
# The C library comes from Debian's arm64 package (libc6-dev:arm64, multiarch), which gets the
# release's security updates, and not from the cross toolchain's copy (libc6-dev-arm64-cross),
# built once for the release and left behind by them. -L puts its folder before the cross
# toolchain's for libc.a, -B for the start files (rcrt1.o, crti.o, crtn.o).
add_link_options(-B/usr/lib/aarch64-linux-gnu/ -L/usr/lib/aarch64-linux-gnu)
