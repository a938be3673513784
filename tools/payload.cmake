# The payload builder: kernel proper ELF -> zstd payload + build constants.
#
# boot_payload(<name> ELF <file> [DEPENDS <targets...>] [LEVEL <n>] [IMAGE]
#              [KEEP_UNPACKED])
# writes into ${CMAKE_BINARY_DIR}/payload/<name>/:
#   payload.bin   the compressed_payload (zstd frame + u32 unpacked size)
#   payload.S     defines compressed_payload[_end] (section .payload) and the
#                 u32 build constants (section .rodata.payload_constants)
#   payload.h     the same constants as PAYLOAD_* macros (C, C++, assembly)
#   payload.txt   key=value, for scripts
#   unpacked.bin  with KEEP_UNPACKED: the frame's content (ELF + reloc_table)
# Target <name>_files builds them. IMAGE makes the OBJECT library
# img_payload (alias payload_default) from payload.S, part of the image world.
# Variables set for the caller: <name>_DIR (the output folder).
#
# boot_payload_object(<target> <folder> <files target> [EXCLUDE_FROM_ALL])
# makes the OBJECT library <target> from <folder>/payload.S, for an image
# that carries a payload other than the default one.
find_program(BOOT_ZSTD_COMMAND zstd REQUIRED)
find_package(Python3 REQUIRED COMPONENTS Interpreter)
# Cached: boot_payload is called from other folders.
set(BOOT_PYTHON ${Python3_EXECUTABLE} CACHE INTERNAL "")
set(BOOT_PAYLOAD_TOOL ${CMAKE_CURRENT_LIST_DIR}/payload/build_payload.py CACHE INTERNAL "")
set(BOOT_PAYLOAD_LEVEL 19 CACHE STRING "zstd level of the image's payload")

function(boot_payload name)
    cmake_parse_arguments(A "IMAGE;KEEP_UNPACKED" "ELF;LEVEL" "DEPENDS" ${ARGN})
    if(NOT A_LEVEL)
        set(A_LEVEL ${BOOT_PAYLOAD_LEVEL})
    endif()
    set(dir ${CMAKE_BINARY_DIR}/payload/${name})
    set(outputs ${dir}/payload.bin ${dir}/payload.S ${dir}/payload.h ${dir}/payload.txt)
    set(extra "")
    if(A_KEEP_UNPACKED)
        list(APPEND outputs ${dir}/unpacked.bin)
        set(extra --keep-unpacked)
    endif()
    set(elf_dep "")
    if(NOT A_DEPENDS)
        set(elf_dep ${A_ELF})
    endif()
    add_custom_command(
        OUTPUT ${outputs}
        COMMAND ${BOOT_PYTHON} ${BOOT_PAYLOAD_TOOL} --kernel ${A_ELF} --out-dir ${dir}
                --zstd ${BOOT_ZSTD_COMMAND} --level ${A_LEVEL} ${extra}
        DEPENDS ${BOOT_PAYLOAD_TOOL} ${CMAKE_SOURCE_DIR}/tools/payload/elf_records.py ${A_DEPENDS} ${elf_dep}
        COMMENT "Building payload ${name} from ${A_ELF}"
        VERBATIM)
    add_custom_target(${name}_files DEPENDS ${outputs})
    set(${name}_DIR ${dir} PARENT_SCOPE)
    if(A_IMAGE)
        boot_payload_object(img_payload ${dir} ${name}_files)
        set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_COMPONENTS img_payload)
        add_library(payload_default ALIAS img_payload)
    endif()
endfunction()

function(boot_payload_object target dir files)
    cmake_parse_arguments(A "EXCLUDE_FROM_ALL" "" "" ${ARGN})
    set(exclude "")
    if(A_EXCLUDE_FROM_ALL)
        set(exclude EXCLUDE_FROM_ALL)
    endif()
    add_library(${target} OBJECT ${exclude} ${dir}/payload.S)
    set_source_files_properties(${dir}/payload.S PROPERTIES GENERATED TRUE OBJECT_DEPENDS ${dir}/payload.bin)
    target_compile_options(${target} PRIVATE ${BOOT_IMAGE_ASFLAGS})
    add_dependencies(${target} ${files})
endfunction()

# The builder's refusals, on patched copies of the sample kernel.
add_test(NAME payload_builder_test
         COMMAND ${BOOT_PYTHON} ${CMAKE_CURRENT_LIST_DIR}/payload/test_build_payload.py
                 --kernel $<TARGET_FILE:sample_kernel> --zstd ${BOOT_ZSTD_COMMAND})
set_tests_properties(payload_builder_test PROPERTIES LABELS unit)
