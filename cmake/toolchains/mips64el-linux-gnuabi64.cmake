# Cross build for 64-bit little-endian MIPS, n64 ABI (Debian mips64el):
#   cmake -S . -B build/cross-mips64el -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/mips64el-linux-gnuabi64.cmake
# `make cross ARCH=mips64el` installs what this needs, builds and runs the tests.
set(VL_CROSS_TRIPLE mips64el-linux-gnuabi64)
set(VL_CROSS_PROCESSOR mips64)
set(VL_CROSS_QEMU qemu-mips64el)
set(VL_CROSS_DEB_ARCH mips64el)
set(VL_CROSS_RPM_ARCH mips64el)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
