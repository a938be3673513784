# The image tool: joins the real-mode and protected-mode parts into bootimage,
# patches the derived header and PE fields and verifies the result.
add_library(image_layout STATIC
    ${CMAKE_CURRENT_LIST_DIR}/image/elf_file.cpp
    ${CMAKE_CURRENT_LIST_DIR}/image/image_layout.cpp)
target_include_directories(image_layout PUBLIC ${CMAKE_SOURCE_DIR})
target_compile_definitions(image_layout PUBLIC BOOT_HOST)
target_compile_options(image_layout PRIVATE ${BOOT_HOST_FLAGS})
target_compile_features(image_layout PUBLIC cxx_std_20)

add_executable(image_tool ${CMAKE_CURRENT_LIST_DIR}/image/image_tool.cpp)
target_link_libraries(image_tool PRIVATE image_layout)
target_compile_options(image_tool PRIVATE ${BOOT_HOST_FLAGS})
