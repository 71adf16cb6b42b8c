# The device build inside the host build: the same sources configured with
# cmake/arm-none-eabi.cmake into <build>/m33, built with every host build. Its images are
# checked by the image report (label `device`), and the kernel's scenario images run on QEMU
# (label `qemu`, tests/rtos). The sanitizer build leaves it out: nothing of it runs on the host.
option(MORVIK_DEVICE_BUILD "Build the image for the Cortex-M33 too, with its reports and QEMU tests"
    ON)
if(MORVIK_SANITIZE OR NOT MORVIK_DEVICE_BUILD)
    return()
endif()

include(ExternalProject)
set(MORVIK_DEVICE_BINARY_DIR ${PROJECT_BINARY_DIR}/m33)
set(MORVIK_DEVICE_BIN_DIR ${MORVIK_DEVICE_BINARY_DIR}/bin)
ExternalProject_Add(morvik-device
    SOURCE_DIR ${PROJECT_SOURCE_DIR}
    BINARY_DIR ${MORVIK_DEVICE_BINARY_DIR}
    CMAKE_GENERATOR Ninja
    CMAKE_ARGS
        -DCMAKE_TOOLCHAIN_FILE=${PROJECT_SOURCE_DIR}/cmake/arm-none-eabi.cmake
        -DCMAKE_BUILD_TYPE=${CMAKE_BUILD_TYPE}
        -DMORVIK_WERROR=${MORVIK_WERROR}
    BUILD_ALWAYS ON
    INSTALL_COMMAND ""
    USES_TERMINAL_BUILD ON)

# Section sizes against SRAM below the heap, the largest symbols, and every thread's worst
# stack path against its stack size.
add_test(NAME device.image_report
    COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/image_report/image_report.py
        --elf ${MORVIK_DEVICE_BIN_DIR}/morvik-updater.elf
        --objects ${MORVIK_DEVICE_BINARY_DIR}/core ${MORVIK_DEVICE_BINARY_DIR}/hal
            ${MORVIK_DEVICE_BINARY_DIR}/lib ${MORVIK_DEVICE_BINARY_DIR}/platform
            ${MORVIK_DEVICE_BINARY_DIR}/applications)
set_tests_properties(device.image_report PROPERTIES LABELS device TIMEOUT 120)
add_test(NAME device.image_report_checks
    COMMAND python3 ${PROJECT_SOURCE_DIR}/tools/image_report/test_image_report.py)
set_tests_properties(device.image_report_checks PROPERTIES LABELS device TIMEOUT 120
    ENVIRONMENT "MORVIK_DEVICE_BINARY_DIR=${MORVIK_DEVICE_BINARY_DIR}")

# The kernel's scenario tests (tests/rtos) run a second time on QEMU, as tests of label qemu.
# Called where the test executable is declared.
function(morvik_add_qemu_test target)
    gtest_discover_tests(${target} TEST_PREFIX qemu.
        PROPERTIES ENVIRONMENT "MORVIK_QEMU_IMAGE_DIR=${MORVIK_DEVICE_BIN_DIR}"
            LABELS qemu TIMEOUT 300
        DISCOVERY_TIMEOUT 60)
    add_dependencies(${target} morvik-device)
endfunction()

# A unit-test program of the device build (GoogleTest built for the Cortex-M33) run on QEMU as
# the test qemu.<name>, label qemu; its exit status is GoogleTest's.
function(morvik_add_qemu_program_test name)
    add_test(NAME qemu.${name}
        COMMAND timeout 120 qemu-system-arm -M mps2-an505 -display none -monitor none
            -serial none -icount shift=5,sleep=off -kernel ${MORVIK_DEVICE_BIN_DIR}/${name}.elf
            -semihosting-config enable=on,target=native)
    set_tests_properties(qemu.${name} PROPERTIES LABELS qemu TIMEOUT 180)
endfunction()
