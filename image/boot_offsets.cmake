# image/boot_offsets.h for the assembly, generated from image/boot_format.h
# by a host program that reads the records' own offsets.
add_executable(boot_offsets_gen ${CMAKE_CURRENT_LIST_DIR}/boot_offsets_gen.cpp)
target_include_directories(boot_offsets_gen PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(boot_offsets_gen PRIVATE ${BOOT_HOST_FLAGS})
target_link_libraries(boot_offsets_gen PRIVATE boot_host_options)
set(BOOT_OFFSETS_INCLUDE ${CMAKE_BINARY_DIR}/generated CACHE INTERNAL "")
set(BOOT_OFFSETS_HEADER ${BOOT_OFFSETS_INCLUDE}/image/boot_offsets.h CACHE INTERNAL "")
add_custom_command(
    OUTPUT ${BOOT_OFFSETS_HEADER}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${BOOT_OFFSETS_INCLUDE}/image
    COMMAND boot_offsets_gen ${BOOT_OFFSETS_HEADER}
    DEPENDS boot_offsets_gen
    COMMENT "Block offsets for the assembly")
add_custom_target(boot_offsets DEPENDS ${BOOT_OFFSETS_HEADER})

# boot_use_offsets(<target>): its assembly may include "image/boot_offsets.h".
function(boot_use_offsets target)
    target_include_directories(${target} PRIVATE ${BOOT_OFFSETS_INCLUDE})
    add_dependencies(${target} boot_offsets)
endfunction()
