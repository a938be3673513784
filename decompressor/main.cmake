# The decompressor's main routine on the boot-protocol roads.
boot_component(decompressor_main
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/main.cpp)

# The same routine with time-stamp reads around the unpacking, for the
# benchmark images (bench/) only: bootimage never carries it.
add_library(img_decompressor_main_stamped OBJECT EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/main.cpp)
target_include_directories(img_decompressor_main_stamped PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_options(img_decompressor_main_stamped PRIVATE ${BOOT_IMAGE_FLAGS})
target_compile_definitions(img_decompressor_main_stamped PRIVATE BOOT_IMAGE BOOT_UNPACK_STAMPS)
