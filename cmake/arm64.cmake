# Cross build for 64-bit ARM Linux: static programs that qemu-aarch64 runs.
# The engine there has its portable paths only (the 128-bit kernels use NEON).
#   cmake -S . -B build/arm64 --toolchain cmake/arm64.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
include(${CMAKE_CURRENT_LIST_DIR}/cross_common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64)
