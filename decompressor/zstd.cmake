# zstd 1.5.7, decompression only, from the sources scripts/deps.sh unpacked
# (never committed). img_zstd is built freestanding with the image's flags;
# host_zstd is the same sources and settings for the tests.
#
# Settings, and why:
#   DYNAMIC_BMI2=1          zstd's BMI2 variants of its decoding loops and its
#                           Huffman fast loops (C, and the general-register
#                           assembly of huf_decompress_amd64.S), taken only
#                           when the image's processor probe finds BMI1, BMI2
#                           and LZCNT (decompressor/zstd_deps.h); measured
#                           with the benchmarks in bench/ (README). A processor
#                           without them runs the plain code.
#   STATIC_BMI2=0           the image runs on any x86-64
#   ZSTD_NO_INTRINSICS      no SSE/NEON intrinsics (the image has no SSE at all)
#   ZSTD_LEGACY_SUPPORT=0   only current frames
#   ZSTD_TRACE=0            no weak trace hooks (they would be undefined symbols)
#   ZSTD_STRIP_ERROR_STRINGS the image never prints zstd's own error names
#   XXH_NO_STDLIB           XXH64's state allocator yields nothing
#   DEBUGLEVEL=0            no assertions, no prints
# The context lives in caller memory; see decompressor/zstd_deps.h.
include_guard(GLOBAL)
set(BOOT_ZSTD_DIR "${BOOT_DEPS_DIR}/zstd/lib" CACHE INTERNAL "zstd's library sources")
if(NOT EXISTS "${BOOT_ZSTD_DIR}/decompress/zstd_decompress.c")
    message(FATAL_ERROR "zstd 1.5.7 sources not found in ${BOOT_ZSTD_DIR}: run "
                        "BUILD_DIR=<build folder> scripts/deps.sh, which fetches them into "
                        "<build folder>/deps, and configure with -DBOOT_DEPS_DIR=<build folder>/deps.")
endif()

set(BOOT_ZSTD_SOURCES
    ${BOOT_ZSTD_DIR}/common/entropy_common.c
    ${BOOT_ZSTD_DIR}/common/error_private.c
    ${BOOT_ZSTD_DIR}/common/fse_decompress.c
    ${BOOT_ZSTD_DIR}/common/xxhash.c
    ${BOOT_ZSTD_DIR}/common/zstd_common.c
    ${BOOT_ZSTD_DIR}/decompress/huf_decompress.c
    ${BOOT_ZSTD_DIR}/decompress/huf_decompress_amd64.S
    ${BOOT_ZSTD_DIR}/decompress/zstd_ddict.c
    ${BOOT_ZSTD_DIR}/decompress/zstd_decompress.c
    ${BOOT_ZSTD_DIR}/decompress/zstd_decompress_block.c
    ${CMAKE_CURRENT_LIST_DIR}/zstd_context_check.c)
set(BOOT_ZSTD_DEFINES
    DYNAMIC_BMI2=1 STATIC_BMI2=0 ZSTD_NO_INTRINSICS ZSTD_LEGACY_SUPPORT=0
    ZSTD_TRACE=0 ZSTD_STRIP_ERROR_STRINGS XXH_NO_STDLIB DEBUGLEVEL=0)
set(BOOT_ZSTD_FORCE_INCLUDE -include ${CMAKE_CURRENT_LIST_DIR}/zstd_deps.h)

# Compiles zstd for one world; the caller adds the world's flags.
function(boot_zstd_objects target kind)
    add_library(${target} ${kind} ${BOOT_ZSTD_SOURCES})
    target_include_directories(${target} PRIVATE ${CMAKE_SOURCE_DIR})
    target_include_directories(${target} SYSTEM PUBLIC ${BOOT_ZSTD_DIR})
    target_compile_definitions(${target} PRIVATE ${BOOT_ZSTD_DEFINES})
    target_compile_options(${target} PRIVATE $<$<COMPILE_LANGUAGE:C>:${BOOT_ZSTD_FORCE_INCLUDE} -w>)
endfunction()

boot_zstd_objects(img_zstd OBJECT)
# zstd's BMI2 code paths, which the object check lets use BMI1, BMI2 and
# LZCNT: its *_bmi2 variants and the Huffman fast loops, which it calls only
# when the probe found them.
set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_PROBE_GUARDED
    [[.*_bmi2(\..+)?]] [[_?HUF_decompress4X[12]_usingDTable_internal_fast(_c_loop|_asm_loop)?(\..+)?]])
target_compile_options(img_zstd PRIVATE $<$<COMPILE_LANGUAGE:C>:${BOOT_IMAGE_CFLAGS}>
                       $<$<COMPILE_LANGUAGE:ASM>:${BOOT_IMAGE_ASFLAGS}>)
target_compile_definitions(img_zstd PRIVATE BOOT_IMAGE)
set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_COMPONENTS img_zstd)

boot_zstd_objects(host_zstd STATIC)
target_compile_options(host_zstd PRIVATE -g -O2)
target_compile_definitions(host_zstd PUBLIC BOOT_HOST)
target_link_libraries(host_zstd PUBLIC boot_host_options host_strings)
