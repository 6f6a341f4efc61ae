# Cross build for 64-bit ARM (Debian arm64):
#   cmake -S . -B build/cross-arm64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
# `make cross ARCH=arm64` installs what this needs, builds and runs the tests.
set(VL_CROSS_TRIPLE aarch64-linux-gnu)
set(VL_CROSS_PROCESSOR aarch64)
set(VL_CROSS_QEMU qemu-aarch64)
set(VL_CROSS_DEB_ARCH arm64)
set(VL_CROSS_RPM_ARCH aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
