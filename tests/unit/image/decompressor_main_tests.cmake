# decompressor_main with the real library around it and the sample kernel's
# payload.
boot_unit_test(decompressor_main_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/decompressor_main_test.cpp
    LIBS host_decompressor_main host_unpack host_heap host_zstd host_kaslr host_entropy
         host_firmware_tables host_tdx host_early_idt host_ident_map host_sev host_cmdline
         host_console host_format host_cpu_features host_strings host_boot_info boot_fakes)
set(dir ${CMAKE_BINARY_DIR}/payload/payload_sample)
target_compile_definitions(decompressor_main_test PRIVATE
    SAMPLE_PAYLOAD_DIR="${dir}" SAMPLE_PAYLOAD_HEADER="${dir}/payload.h")
add_dependencies(decompressor_main_test payload_sample_files)
