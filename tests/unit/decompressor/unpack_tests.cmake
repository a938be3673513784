# Kernel unpacking and the stub heap, with the sample kernel's real payload.
boot_unit_test(unpack_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/unpack_test.cpp
    LIBS host_unpack host_heap host_zstd host_strings host_console boot_fakes)
set(dir ${CMAKE_BINARY_DIR}/payload/payload_sample)
target_compile_definitions(unpack_test PRIVATE
    SAMPLE_PAYLOAD_DIR="${dir}" SAMPLE_PAYLOAD_HEADER="${dir}/payload.h"
    SAMPLE_KERNEL_ELF="$<TARGET_FILE:sample_kernel>")
add_dependencies(unpack_test payload_sample_files)
