# Kernel unpacking and the stub heap, with the sample kernel's real payload.
boot_unit_test(unpack_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/unpack_test.cpp
    LIBS host_unpack host_heap host_zstd host_strings host_console boot_fakes)
set(dir ${CMAKE_BINARY_DIR}/payload/payload_sample)
target_compile_definitions(unpack_test PRIVATE
    SAMPLE_PAYLOAD_DIR="${dir}" SAMPLE_PAYLOAD_HEADER="${dir}/payload.h"
    SAMPLE_KERNEL_ELF="$<TARGET_FILE:sample_kernel>")
add_dependencies(unpack_test payload_sample_files)
# Entropy-coded test data for zstd's two code paths: a build product
# with code and data in it, compressed by the zstd command.
set(frame ${CMAKE_CURRENT_BINARY_DIR}/unpack_test_frame.zst)
add_custom_command(
    OUTPUT ${frame}
    COMMAND ${BOOT_ZSTD_COMMAND} -q -f -19 --check $<TARGET_FILE:host_zstd> -o ${frame}
    DEPENDS host_zstd $<TARGET_FILE:host_zstd>
    COMMENT "Compressing the zstd code-path test data" VERBATIM)
add_custom_target(unpack_test_frame DEPENDS ${frame})
add_dependencies(unpack_test unpack_test_frame)
target_compile_definitions(unpack_test PRIVATE
    ZSTD_TEST_FRAME="${frame}" ZSTD_TEST_CONTENT="$<TARGET_FILE:host_zstd>")
