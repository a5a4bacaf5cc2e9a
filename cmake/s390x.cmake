# Cross build for big-endian s390x Linux: static programs that qemu-s390x
# runs.
#   cmake -S . -B build/s390x --toolchain cmake/s390x.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR s390x)
set(CMAKE_C_COMPILER s390x-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER s390x-linux-gnu-g++)
include(${CMAKE_CURRENT_LIST_DIR}/cross_common.cmake)
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-s390x)
