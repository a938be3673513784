# The image world: freestanding code compiled with the image's flags. Each
# component is compiled twice, as image objects and as a host library for the
# tests; the image link and the object checks gather every image component.

set(BOOT_IMAGE_FLAGS
    -std=gnu++20 -O2 -ffreestanding -fno-exceptions -fno-rtti -fno-threadsafe-statics
    -fno-stack-protector -mno-red-zone -mgeneral-regs-only -fpie -fvisibility=hidden
    -fno-asynchronous-unwind-tables -fno-unwind-tables -fcf-protection=none -fno-plt
    -fno-common -Wall -Wextra -Wno-unused-parameter)
set(BOOT_IMAGE_CFLAGS
    -std=gnu11 -O2 -ffreestanding -fno-stack-protector -mno-red-zone -mgeneral-regs-only
    -fpie -fvisibility=hidden -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fcf-protection=none -fno-plt -fno-common)
set(BOOT_IMAGE_ASFLAGS -fpie)
# The real-mode setup program: one 64 KiB segment of 16-bit code.
set(BOOT_IMAGE16_FLAGS
    -std=gnu++20 -m16 -march=i386 -Os -ffreestanding -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fno-stack-protector -mregparm=3 -mpreferred-stack-boundary=2
    -mgeneral-regs-only -fno-pic -fno-asynchronous-unwind-tables -fno-unwind-tables
    -fcf-protection=none -fno-common -fvisibility=hidden -fno-delete-null-pointer-checks
    -Wall -Wextra -Wno-unused-parameter -Wno-array-bounds)

define_property(GLOBAL PROPERTY BOOT_IMAGE_COMPONENTS
    BRIEF_DOCS "image-world object libraries" FULL_DOCS "image-world object libraries")
define_property(GLOBAL PROPERTY BOOT_IMAGE_PROVIDED_SYMBOLS
    BRIEF_DOCS "symbols the image's linker scripts define" FULL_DOCS "see brief")
define_property(GLOBAL PROPERTY BOOT_IMAGE_PROBE_GUARDED
    BRIEF_DOCS "patterns of functions run only on processors with BMI1, BMI2 and LZCNT"
    FULL_DOCS "see brief")

# boot_component(<name> SOURCES <files...> [IMAGE_SOURCES <files...>]
#                [HOST_SOURCES <files...>] [IMAGE_INCLUDES <dirs...>]
#                [HOST_LIBS <targets...>])
# Makes img_<name> (OBJECT library, image flags, part of the image) and
# host_<name> (static library, host flags, BOOT_HOST defined).
function(boot_component name)
    cmake_parse_arguments(A "" "" "SOURCES;IMAGE_SOURCES;HOST_SOURCES;IMAGE_INCLUDES;HOST_LIBS" ${ARGN})
    set(img_sources ${A_SOURCES} ${A_IMAGE_SOURCES})
    if(img_sources)
        add_library(img_${name} OBJECT ${img_sources})
        target_include_directories(img_${name} PRIVATE ${CMAKE_SOURCE_DIR} ${A_IMAGE_INCLUDES})
        target_compile_options(img_${name} PRIVATE
            $<$<COMPILE_LANGUAGE:CXX>:${BOOT_IMAGE_FLAGS}>
            $<$<COMPILE_LANGUAGE:C>:${BOOT_IMAGE_CFLAGS}>
            $<$<COMPILE_LANGUAGE:ASM>:${BOOT_IMAGE_ASFLAGS}>)
        target_compile_definitions(img_${name} PRIVATE BOOT_IMAGE)
        set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_COMPONENTS img_${name})
    endif()
    set(host_sources ${A_SOURCES} ${A_HOST_SOURCES})
    if(host_sources)
        add_library(host_${name} STATIC ${host_sources})
        target_include_directories(host_${name} PUBLIC ${CMAKE_SOURCE_DIR})
        target_compile_definitions(host_${name} PUBLIC BOOT_HOST)
        target_compile_options(host_${name} PRIVATE ${BOOT_HOST_FLAGS})
        target_link_libraries(host_${name} PUBLIC ${A_HOST_LIBS} boot_host_options)
    endif()
endfunction()

# Symbols that the image's linker scripts define, so the object check does
# not count them as undefined.
function(boot_image_provides)
    set_property(GLOBAL APPEND PROPERTY BOOT_IMAGE_PROVIDED_SYMBOLS ${ARGN})
endfunction()

# Runs on every build: no SSE, no undefined symbols outside the image's own
# routines, no relocation that would need processing at run time.
function(boot_add_image_checks)
    get_property(components GLOBAL PROPERTY BOOT_IMAGE_COMPONENTS)
    get_property(provided GLOBAL PROPERTY BOOT_IMAGE_PROVIDED_SYMBOLS)
    if(NOT components)
        return()
    endif()
    set(objs "")
    foreach(c IN LISTS components)
        list(APPEND objs "$<TARGET_OBJECTS:${c}>")
    endforeach()
    string(REPLACE ";" "," provided_csv "${provided}")
    get_property(guarded GLOBAL PROPERTY BOOT_IMAGE_PROBE_GUARDED)
    string(REPLACE ";" "|" guarded "${guarded}")
    add_custom_command(
        OUTPUT ${CMAKE_BINARY_DIR}/image-objects.checked
        COMMAND python3 ${CMAKE_SOURCE_DIR}/cmake/check_image_objects.py
                --provided=${provided_csv} --stamp ${CMAKE_BINARY_DIR}/image-objects.checked
                "--probe-guarded=${guarded}"
                ${objs}
        DEPENDS ${CMAKE_SOURCE_DIR}/cmake/check_image_objects.py ${components} ${objs}
        COMMAND_EXPAND_LISTS VERBATIM
        COMMENT "Checking the image's objects")
    add_custom_target(check_image_objects ALL DEPENDS ${CMAKE_BINARY_DIR}/image-objects.checked)
endfunction()
