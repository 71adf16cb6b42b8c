# Build conventions shared by every folder.
#
# Two worlds are built here:
#  - the image: code that runs on the device (and, on this machine, inside the simulated
#    board as a shared library). No exceptions, no RTTI, hidden symbols.
#  - the host: the simulated board, tools and tests. Full C++20.

option(MORVIK_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)
option(MORVIK_WERROR "Treat warnings in project code as errors" ON)

find_program(CCACHE_PROGRAM ccache)
# ccache keeps no call-graph files (-fcallgraph-info), which the device build's stack report
# reads, so the device build compiles without it.
if(CCACHE_PROGRAM AND NOT MORVIK_DEVICE)
    # Paths relative to the source tree and no build folder in the hash, so that clones and
    # work trees in other folders share one cache.
    set(launcher ${CMAKE_COMMAND} -E env CCACHE_BASEDIR=${PROJECT_SOURCE_DIR} CCACHE_NOHASHDIR=1
        ${CCACHE_PROGRAM})
    set(CMAKE_C_COMPILER_LAUNCHER ${launcher})
    set(CMAKE_CXX_COMPILER_LAUNCHER ${launcher})
endif()

set(MORVIK_WARNINGS -Wall -Wextra -Wshadow -Wformat=2 -Wno-missing-field-initializers)
if(MORVIK_WERROR)
    list(APPEND MORVIK_WARNINGS -Werror)
endif()

if(MORVIK_SANITIZE)
    # GCC's flow analysis reports uninitialised reads inside the standard library that the
    # sanitizers' instrumentation makes up (std::regex, std::function); the sanitizers check
    # the real thing at run time.
    list(APPEND MORVIK_WARNINGS -Wno-maybe-uninitialized)
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
    add_link_options(-fsanitize=address,undefined)
endif()

# Adds every immediate subfolder of the current folder that has a CMakeLists.txt.
function(morvik_add_subfolders)
    file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
    list(SORT children)
    foreach(child ${children})
        if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
            add_subdirectory(${child})
        endif()
    endforeach()
endfunction()

# Image code is built for one of two targets: the simulated board (a shared library, the
# default) or the device's Cortex-M33 (MORVIK_DEVICE, set by cmake/arm-none-eabi.cmake).
# MORVIK_HOST_BOARD tells the code which one.
if(MORVIK_DEVICE)
    set(MORVIK_HOST_BOARD 0)
else()
    set(MORVIK_HOST_BOARD 1)
endif()

# On the board, image code is counted: the compiler calls __sanitizer_cov_trace_pc at the start
# of every basic block, and the board charges the count as core cycles
# (sim/core/include/sim/computation.h). Code that stands for the board's machinery inside the
# image (the board link, the kernel's host port) is built without the calls, as is an image or
# library marked UNCOUNTED. The device counts nothing: it takes the time it takes.
if(MORVIK_DEVICE)
    set(MORVIK_COUNTED "")
    set(MORVIK_UNCOUNTED "")
else()
    set(MORVIK_COUNTED -fsanitize-coverage=trace-pc)
    set(MORVIK_UNCOUNTED -fno-sanitize-coverage=trace-pc)
endif()

# A static library of image code.
#   morvik_image_library(NAME SOURCES ... [PUBLIC_INCLUDE dirs] [DEPENDS libs] [UNCOUNTED])
function(morvik_image_library name)
    cmake_parse_arguments(ARG "UNCOUNTED" "" "SOURCES;PUBLIC_INCLUDE;DEPENDS" ${ARGN})
    add_library(${name} STATIC ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE ${MORVIK_WARNINGS}
        $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    if(MORVIK_DEVICE)
        # Per-function stack frames (the figures of -fstack-usage) and call edges, in one
        # call-graph file per object, for the stack report (tools/image_report).
        target_compile_options(${name} PRIVATE -fcallgraph-info=su,da)
    else()
        target_compile_options(${name} PUBLIC -fvisibility=hidden)
    endif()
    if(MORVIK_COUNTED AND NOT ARG_UNCOUNTED)
        target_compile_options(${name} PRIVATE ${MORVIK_COUNTED})
    endif()
    target_compile_definitions(${name} PUBLIC MORVIK_IMAGE=1 MORVIK_HOST_BOARD=${MORVIK_HOST_BOARD})
    if(ARG_PUBLIC_INCLUDE)
        target_include_directories(${name} PUBLIC ${ARG_PUBLIC_INCLUDE})
    endif()
    if(ARG_DEPENDS)
        target_link_libraries(${name} PUBLIC ${ARG_DEPENDS})
    endif()
endfunction()

# An image for the device: an ELF program linked to run from SRAM by `LINKER_SCRIPT` (default:
# the STM32U5's), every listed image library linked whole, with a link map beside it.
#   morvik_add_image(NAME LIBRARIES libs... [SOURCES extra...] [LINKER_SCRIPT file])
function(morvik_add_device_image name)
    # UNCOUNTED concerns only the board's images.
    cmake_parse_arguments(ARG "UNCOUNTED" "LINKER_SCRIPT" "SOURCES;LIBRARIES" ${ARGN})
    if(NOT ARG_LINKER_SCRIPT)
        set(ARG_LINKER_SCRIPT ${PROJECT_SOURCE_DIR}/platform/stm32u5/device/image.ld)
    endif()
    add_executable(${name} ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/platform/stm32u5/device/image_entry.cpp)
    target_compile_options(${name} PRIVATE ${MORVIK_WARNINGS} -fcallgraph-info=su,da
        $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    target_compile_definitions(${name} PRIVATE MORVIK_IMAGE=1 MORVIK_HOST_BOARD=0)
    set(whole "")
    foreach(lib ${ARG_LIBRARIES})
        list(APPEND whole "$<TARGET_FILE:${lib}>")
    endforeach()
    target_link_options(${name} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES})
    add_dependencies(${name} ${ARG_LIBRARIES})
    set_target_properties(${name} PROPERTIES SUFFIX ".elf" RUNTIME_OUTPUT_DIRECTORY
        ${PROJECT_BINARY_DIR}/bin LINK_DEPENDS ${ARG_LINKER_SCRIPT})
    target_link_options(${name} PRIVATE -T${ARG_LINKER_SCRIPT}
        -Wl,-Map=${PROJECT_BINARY_DIR}/bin/${name}.map)
endfunction()

# An image: a shared library that the simulated board loads and boots. Every listed image
# library is linked whole, so vector tables, hooks and tables survive. Only the board entry
# points are exported; malloc and friends stay private to the image.
#   morvik_add_image(NAME LIBRARIES libs... [SOURCES extra...] [UNCOUNTED])
# UNCOUNTED leaves the image's own SOURCES without the block calls (the libraries decide for
# themselves).
function(morvik_add_image name)
    if(MORVIK_DEVICE)
        morvik_add_device_image(${name} ${ARGN})
        return()
    endif()
    cmake_parse_arguments(ARG "UNCOUNTED" "LINKER_SCRIPT" "SOURCES;LIBRARIES" ${ARGN})
    # Every image carries the board entry point.
    set(entry ${PROJECT_SOURCE_DIR}/platform/stm32u5/host/image_entry.cpp)
    add_library(${name} SHARED ${ARG_SOURCES} ${entry})
    target_compile_options(${name} PRIVATE ${MORVIK_WARNINGS}
        $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti>)
    if(NOT ARG_UNCOUNTED)
        target_compile_options(${name} PRIVATE ${MORVIK_COUNTED})
    endif()
    set_source_files_properties(${entry} TARGET_DIRECTORY ${name}
        PROPERTIES COMPILE_OPTIONS ${MORVIK_UNCOUNTED})
    # Whole archives for what the image lists, plus the libraries themselves for their
    # usage requirements (include folders, their own dependencies).
    set(whole "")
    foreach(lib ${ARG_LIBRARIES})
        list(APPEND whole "$<TARGET_FILE:${lib}>")
    endforeach()
    target_link_options(${name} PRIVATE -Wl,--whole-archive ${whole} -Wl,--no-whole-archive)
    target_link_libraries(${name} PRIVATE ${ARG_LIBRARIES} Threads::Threads)
    add_dependencies(${name} ${ARG_LIBRARIES})
    # Images sit beside morvik-sim, which boots the updater image from there by default.
    set_target_properties(${name} PROPERTIES PREFIX "" SUFFIX ".image.so"
        LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin)
    target_link_options(${name} PRIVATE
        -Wl,--version-script=${PROJECT_SOURCE_DIR}/platform/stm32u5/host/image.map
        -Wl,-Bsymbolic
        # The image window: image code and data below 4 GiB, at a fixed place, so that
        # addresses the device keeps in 32-bit words (NVM, fault word) are real and stable.
        -Wl,-Ttext-segment=0x10000000
        -Wl,--no-undefined)
    if(MORVIK_SANITIZE)
        # Sanitizer runtimes come from the board executable.
        target_link_options(${name} PRIVATE -Wl,--unresolved-symbols=ignore-in-object-files)
    endif()
endfunction()

# A host (board, tools, tests) library or program: full C++.
function(morvik_host_warnings target)
    target_compile_options(${target} PRIVATE ${MORVIK_WARNINGS})
endfunction()

# A GoogleTest executable registered with CTest.
#   morvik_add_test(NAME SOURCES ... [LIBRARIES ...] [IMAGES image-targets...] [LABELS ...])
# IMAGES are built before the test and their paths are given to it in MORVIK_IMAGE_DIR.
include(GoogleTest)
function(morvik_add_test name)
    cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBRARIES;IMAGES;LABELS" ${ARGN})
    add_executable(${name} ${ARG_SOURCES})
    morvik_host_warnings(${name})
    target_link_libraries(${name} PRIVATE GTest::gtest GTest::gtest_main ${ARG_LIBRARIES})
    if(ARG_IMAGES)
        # Board tests start from a device that ran the updater image before.
        add_dependencies(${name} ${ARG_IMAGES} morvik-updater)
    endif()
    if(NOT ARG_TIMEOUT)
        set(ARG_TIMEOUT 600)
    endif()
    set(properties ENVIRONMENT "MORVIK_BUILD_DIR=${PROJECT_BINARY_DIR}" TIMEOUT ${ARG_TIMEOUT})
    if(ARG_LABELS)
        list(APPEND properties LABELS "${ARG_LABELS}")
    endif()
    gtest_discover_tests(${name} PROPERTIES ${properties} DISCOVERY_TIMEOUT 60)
endfunction()
