# The image tool's layout and --verify, against the images of the build.
boot_unit_test(image_tool_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/image_tool_test.cpp
    LIBS image_layout)
target_compile_definitions(image_tool_test PRIVATE
    BOOTIMAGE_SAMPLE="${CMAKE_BINARY_DIR}/bootimage_sample"
    BOOTIMAGE_OTHER="${CMAKE_BINARY_DIR}/bootimage_bad_not_zstd"
    REALMODE_ELF="${CMAKE_BINARY_DIR}/realmode.elf")
add_dependencies(image_tool_test bootimage_sample_image bootimage_bad_not_zstd_image)
