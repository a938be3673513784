# The main flow, memory protection and the paging-level switch against the
# fake firmware, with the sample kernel's payload.
boot_unit_test(uefi_stub_entry_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/stub_entry_test.cpp
    LIBS host_uefi_main stub_fixture fake_uefi host_unpack host_heap host_zstd)
set(dir ${CMAKE_BINARY_DIR}/payload/payload_sample)
target_compile_definitions(uefi_stub_entry_test PRIVATE
    SAMPLE_PAYLOAD_DIR="${dir}" SAMPLE_PAYLOAD_HEADER="${dir}/payload.h")
add_dependencies(uefi_stub_entry_test payload_sample_files)
