# Cross build for 32-bit ARM with hard float (armhf) using Debian's cross
# compiler and the armhf development packages installed through multiarch:
#   dpkg --add-architecture armhf
#   apt-get install crossbuild-essential-armhf libx11-dev:armhf libx11-xcb-dev:armhf \
#     libxt-dev:armhf libxtst-dev:armhf libgtest-dev:armhf libc6:armhf libstdc++6:armhf qemu-user
# Test programs run under user-mode emulation (qemu-arm), so ctest and the
# discovery of GoogleTest cases work on an x86-64 machine.

set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR arm)
set(NPORX_TARGET_TRIPLET arm-linux-gnueabihf)
set(NPORX_TARGET_ROOT /usr/${NPORX_TARGET_TRIPLET})

set(CMAKE_C_COMPILER ${NPORX_TARGET_TRIPLET}-gcc)
set(CMAKE_CXX_COMPILER ${NPORX_TARGET_TRIPLET}-g++)

# Libraries and headers of the target: the cross toolchain's own root and the
# multiarch directories of the armhf packages. Programs (pkg-config, the
# emulator) come from the build machine.
set(CMAKE_FIND_ROOT_PATH ${NPORX_TARGET_ROOT})
set(CMAKE_LIBRARY_ARCHITECTURE ${NPORX_TARGET_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# GoogleTest's CMake package files for armhf live in the multiarch folder.
list(APPEND CMAKE_PREFIX_PATH /usr/lib/${NPORX_TARGET_TRIPLET}/cmake)

# pkg-config answers for the target only: the armhf .pc files and the
# architecture-independent ones, never the build machine's.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${NPORX_TARGET_TRIPLET}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# ctest and gtest_discover_tests run the ARM programs through the emulator.
# They run on the armhf runtime of the multiarch packages (libc6:armhf,
# libstdc++6:armhf, the X libraries), found from the root as on an armhf
# machine: "-L /" also keeps a QEMU_LD_PREFIX of the environment out. The
# cross compiler's folder is no runtime: its dynamic loader is of another
# libc release than the multiarch libc it would load, and the pair crashes
# in every forked child.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-arm;-L;/)

# The Debian package architecture of what this build produces.
set(NPORX_DEB_ARCHITECTURE armhf)
