# bootimage: the real-mode part (header sector, setup program, .compat,
# banner, signature; realmode.ld) and the protected-mode part (head, payload,
# the image components; image.ld), joined and verified by the image tool.

# The real-mode part is 16-bit code in 32-bit ELF objects: the header here,
# the setup program from image/setup (setup16_objects, configured later).
add_library(img16_header OBJECT ${CMAKE_CURRENT_LIST_DIR}/header.S)
target_compile_options(img16_header PRIVATE -m32)
boot_use_offsets(img16_header)

boot_component(head
    IMAGE_SOURCES
        ${CMAKE_CURRENT_LIST_DIR}/head_32.S
        ${CMAKE_CURRENT_LIST_DIR}/head_64.S
        ${CMAKE_CURRENT_LIST_DIR}/early_fault.cpp
        ${CMAKE_CURRENT_LIST_DIR}/head_calls.cpp
        ${CMAKE_CURRENT_LIST_DIR}/image_info.cpp)
# Defined by image.ld.
boot_image_provides(_head _end _bss _ebss _data _edata _copy_end boot_stack boot_stack_top)
boot_use_offsets(img_head)

# The release banner, in the protected-mode part for the entropy source and
# written by the tool into the real-mode part at 0x4500.
set(BOOT_BANNER_ASM ${CMAKE_CURRENT_BINARY_DIR}/banner.S)
set(BOOT_BANNER_TEXT ${CMAKE_CURRENT_BINARY_DIR}/banner.txt)
add_custom_command(
    OUTPUT ${BOOT_BANNER_ASM} ${BOOT_BANNER_TEXT}
    COMMAND image_tool banner --release ${BOOT_RELEASE} --asm ${BOOT_BANNER_ASM}
            --text ${BOOT_BANNER_TEXT}
    DEPENDS image_tool
    COMMENT "Release banner")
boot_component(banner IMAGE_SOURCES ${BOOT_BANNER_ASM})

set(BOOT_REALMODE_ELF ${CMAKE_BINARY_DIR}/realmode.elf)
add_custom_command(
    OUTPUT ${BOOT_REALMODE_ELF}
    COMMAND ld -m elf_i386 --no-undefined --orphan-handling=error -T ${CMAKE_CURRENT_LIST_DIR}/realmode.ld
            -o ${BOOT_REALMODE_ELF} $<TARGET_OBJECTS:img16_header> $<TARGET_OBJECTS:setup16_objects>
    DEPENDS ${CMAKE_CURRENT_LIST_DIR}/realmode.ld img16_header $<TARGET_OBJECTS:img16_header>
            setup16_objects $<TARGET_OBJECTS:setup16_objects>
    COMMAND_EXPAND_LISTS
    COMMENT "Linking the real-mode part")
add_custom_target(realmode_part DEPENDS ${BOOT_REALMODE_ELF} ${BOOT_BANNER_TEXT})

# boot_image(<file name> PAYLOAD <object library> [EXCLUDE_FROM_ALL]
#            [REPLACE <component>=<object library>...]): an image carrying that
# payload object (compressed_payload and its build constants). The default
# image is bootimage with the payload of KERNEL or the sample kernel; tests
# add images with payloads of their own, and benchmarks images in which one
# component is swapped for a variant of it. Defined once every directory has
# declared its image components.
define_property(GLOBAL PROPERTY BOOT_IMAGES BRIEF_DOCS "images to link" FULL_DOCS "name;payload pairs")
function(boot_image name)
    cmake_parse_arguments(A "EXCLUDE_FROM_ALL" "PAYLOAD" "REPLACE" ${ARGN})
    set(entry "${name}=${A_PAYLOAD}")
    if(A_EXCLUDE_FROM_ALL)
        string(APPEND entry "=EXCLUDE_FROM_ALL")
    else()
        string(APPEND entry "=ALL")
    endif()
    foreach(r IN LISTS A_REPLACE)
        string(APPEND entry "=${r}")
    endforeach()
    set_property(GLOBAL APPEND PROPERTY BOOT_IMAGES "${entry}")
endfunction()

function(boot_image_define_all)
    get_property(images GLOBAL PROPERTY BOOT_IMAGES)
    # img_payload is the build's own payload (sample_kernel/CMakeLists.txt).
    list(PREPEND images "bootimage=img_payload")
    get_property(all_components GLOBAL PROPERTY BOOT_IMAGE_COMPONENTS)
    list(FILTER all_components EXCLUDE REGEX "^img_payload")
    foreach(entry IN LISTS images)
        string(REPLACE "=" ";" pair "${entry}")
        list(GET pair 0 name)
        list(GET pair 1 payload)
        set(all ALL)
        set(components ${all_components})
        list(LENGTH pair n)
        if(n GREATER 2)
            list(GET pair 2 all)
            if(all STREQUAL "EXCLUDE_FROM_ALL")
                set(all "")
            endif()
        endif()
        if(n GREATER 3)
            math(EXPR last "${n} - 1")
            foreach(i RANGE 3 ${last} 2)
                math(EXPR j "${i} + 1")
                list(GET pair ${i} from)
                list(GET pair ${j} to)
                list(TRANSFORM components REPLACE "^${from}$" "${to}")
            endforeach()
        endif()
        set(objs "")
        foreach(c IN LISTS components)
            list(APPEND objs "$<TARGET_OBJECTS:${c}>")
        endforeach()
        set(realmode_elf ${CMAKE_BINARY_DIR}/realmode.elf)
        set(pm_elf ${CMAKE_BINARY_DIR}/${name}.pm.elf)
        set(image ${CMAKE_BINARY_DIR}/${name})
        add_custom_command(
            OUTPUT ${pm_elf}
            COMMAND ld -m elf_x86_64 -pie --no-dynamic-linker -z text -z noexecstack
                    -z max-page-size=0x1000 --no-warn-rwx-segments --no-undefined --orphan-handling=error --build-id=none
                    -T ${CMAKE_SOURCE_DIR}/image/image.ld -o ${pm_elf}
                    ${objs} $<TARGET_OBJECTS:${payload}>
            DEPENDS ${CMAKE_SOURCE_DIR}/image/image.ld ${components} ${payload}
                    ${objs} $<TARGET_OBJECTS:${payload}>
            COMMAND_EXPAND_LISTS
            COMMENT "Linking the protected-mode part of ${name}")
        add_custom_command(
            OUTPUT ${image}
            COMMAND image_tool build --realmode ${realmode_elf} --protected ${pm_elf}
                    --banner ${CMAKE_BINARY_DIR}/image/banner.txt -o ${image}
            COMMAND image_tool verify ${image} --protected ${pm_elf}
            DEPENDS image_tool realmode_part ${realmode_elf} ${pm_elf}
                    ${CMAKE_BINARY_DIR}/image/banner.txt
            COMMENT "Building and verifying ${name}")
        add_custom_target(${name}_image ${all} DEPENDS ${image})
    endforeach()
endfunction()
cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL boot_image_define_all)
