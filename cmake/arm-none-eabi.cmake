# The device build: the image for the STM32U5's Cortex-M33 (Thumb-2, single-precision FPU with
# the hard-float calling convention), with Debian's gcc-arm-none-eabi and picolibc, whose
# formatting takes every conversion the image uses as glibc does (%zu, %lld, %f; Debian's newlib
# has neither the C99 nor the long long ones). The images bring their own start-up.
#   cmake -S . -B build/m33 -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/arm-none-eabi.cmake
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR cortex-m33)

set(CMAKE_C_COMPILER arm-none-eabi-gcc)
set(CMAKE_CXX_COMPILER arm-none-eabi-g++)
set(CMAKE_ASM_COMPILER arm-none-eabi-gcc)
# No program can be linked before the image's own linker script is known.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(cpu "-mcpu=cortex-m33 -mthumb -mfloat-abi=hard -mfpu=fpv5-sp-d16")
set(libc "--specs=picolibc.specs")
set(CMAKE_C_FLAGS_INIT "${cpu} ${libc} -ffunction-sections -fdata-sections")
set(CMAKE_CXX_FLAGS_INIT "${cpu} ${libc} -ffunction-sections -fdata-sections -fno-threadsafe-statics")
set(CMAKE_ASM_FLAGS_INIT "${cpu}")
# (The compile flags, picolibc.specs with them, are on the link line too.)
set(CMAKE_EXE_LINKER_FLAGS_INIT "-nostartfiles -Wl,--gc-sections")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)

set(MORVIK_DEVICE ON CACHE BOOL "Build the image for the device's Cortex-M33" FORCE)
