# Cross build for the device (Linux on 64-bit ARM) with Debian's cross compiler
# and the multiarch :arm64 development packages (scripts/install-deps.sh --cross).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
set(CMAKE_LIBRARY_ARCHITECTURE aarch64-linux-gnu)

# Multiarch: headers in /usr/include, target libraries in /usr/lib/aarch64-linux-gnu.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(ENV{PKG_CONFIG_LIBDIR} "/usr/lib/aarch64-linux-gnu/pkgconfig:/usr/share/pkgconfig")

# Target binaries (tests, test discovery) run under user-mode emulation. The
# target's loader comes from libc6:arm64 at its standard path, so no -L prefix.
find_program(KARVEL_QEMU_AARCH64 qemu-aarch64-static REQUIRED)
set(CMAKE_CROSSCOMPILING_EMULATOR ${KARVEL_QEMU_AARCH64})
