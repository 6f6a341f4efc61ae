# Shared part of the cross toolchain files: Debian's cross compilers
# (crossbuild-essential-<arch>) against the target's libraries, with the
# results run under qemu user emulation.
#
# The including file sets VL_CROSS_TRIPLE (GNU triplet, which is also the
# Debian multiarch folder name), VL_CROSS_PROCESSOR (CMAKE_SYSTEM_PROCESSOR)
# and VL_CROSS_QEMU (the qemu-user program).
#
# Where the target's libraries come from:
#  - multiarch (default): the <pkg>:<arch> packages installed beside the native
#    ones, under /usr/lib/<triplet> and /usr/include/<triplet>;
#  - a private sysroot (VL_CROSS_SYSROOT, a cache variable or the environment
#    variable of that name): the target's packages unpacked into one folder,
#    for architectures whose packages cannot be installed beside the native
#    ones (scripts/deps.sh says when; docs/platforms.md explains why).
#
# ctest runs every test program through CMAKE_CROSSCOMPILING_EMULATOR; programs
# that the tests start in turn need the kernel to know the target's binaries
# (scripts/cross-test.sh arranges that).
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR ${VL_CROSS_PROCESSOR})
set(CMAKE_LIBRARY_ARCHITECTURE ${VL_CROSS_TRIPLE})

set(CMAKE_C_COMPILER ${VL_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VL_CROSS_TRIPLE}-g++)

if(NOT DEFINED VL_CROSS_SYSROOT AND DEFINED ENV{VL_CROSS_SYSROOT})
  set(VL_CROSS_SYSROOT $ENV{VL_CROSS_SYSROOT})
endif()
set(VL_CROSS_SYSROOT "${VL_CROSS_SYSROOT}" CACHE PATH "Unpacked target packages (empty: multiarch)")
# try_compile projects get the same setting.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES VL_CROSS_SYSROOT)

if(VL_CROSS_SYSROOT)
  set(CMAKE_SYSROOT ${VL_CROSS_SYSROOT})
  set(CMAKE_FIND_ROOT_PATH ${VL_CROSS_SYSROOT})
  set(_vl_pc_root ${VL_CROSS_SYSROOT})
  # The unpacked loader and libraries come first; qemu falls back to the host's
  # files for paths missing there.
  set(_vl_qemu_prefix ${VL_CROSS_SYSROOT})
else()
  set(_vl_pc_root "")
  # The target's loader and libc are the multiarch libc6:<arch> under the
  # host's root. Not /usr/<triplet>: the loader of the cross toolchain's own
  # libc would then load the multiarch libc.so.6 of another build through the
  # host's ld.so.cache, and such a pair hangs at the first pthread_create.
  set(_vl_qemu_prefix /)
endif()

# Programs (moc, uic, python3, curl) are the host's; libraries, headers and
# package configurations are the target's.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
if(NOT VL_CROSS_SYSROOT)
  # Multiarch: the target's files live under the host's root.
  set(CMAKE_FIND_ROOT_PATH /)
endif()

# pkg-config reads only the target's .pc files.
set(ENV{PKG_CONFIG_LIBDIR}
    "${_vl_pc_root}/usr/lib/${VL_CROSS_TRIPLE}/pkgconfig:${_vl_pc_root}/usr/share/pkgconfig")
set(ENV{PKG_CONFIG_PATH} "")
if(VL_CROSS_SYSROOT)
  set(ENV{PKG_CONFIG_SYSROOT_DIR} ${VL_CROSS_SYSROOT})
endif()

set(CMAKE_CROSSCOMPILING_EMULATOR /usr/bin/${VL_CROSS_QEMU} -L ${_vl_qemu_prefix})

# Packages name the architecture as Debian and rpm do.
set(VL_DEB_ARCH ${VL_CROSS_DEB_ARCH} CACHE STRING "dpkg architecture of the target")
set(VL_RPM_ARCH ${VL_CROSS_RPM_ARCH} CACHE STRING "rpm architecture of the target")
