# 32-bit ARM (armhf, hard float) cross build with Debian's cross compilers.
# The set-top box is a 32-bit target: this build is where the layout checks
# of vdp_client.h (4-byte pointers) are compiled.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)

set(QMX_CROSS_PREFIX arm-linux-gnueabihf-)
set(CMAKE_C_COMPILER ${QMX_CROSS_PREFIX}gcc)
set(CMAKE_CXX_COMPILER ${QMX_CROSS_PREFIX}g++)

# The cross toolchain's own tree, then Debian's armhf multiarch packages
# (libgtest-dev:armhf and friends under /usr/lib/arm-linux-gnueabihf).
set(CMAKE_FIND_ROOT_PATH /usr/arm-linux-gnueabihf /)
set(CMAKE_LIBRARY_ARCHITECTURE arm-linux-gnueabihf)
# pkg-config must see only armhf packages: never link the desk's libraries.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/arm-linux-gnueabihf/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Lets the built programs run on the desk under qemu-user.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm -L /usr/arm-linux-gnueabihf)
